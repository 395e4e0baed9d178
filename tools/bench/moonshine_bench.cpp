// Moonshine at the published tiny geometry (6 + 6 layers, width 288, 8 heads with head width 36
// padded to 40, 32768 pieces, 194 positions, F16 matrices, random weights): a 60 s recording through
// velora_run on one thread and on every core the process may use, with the real-time factor, the
// encoder and decoder times, the peak resident memory of the process and the model file's size. The
// repetition guard is off, so that every run decodes the full 194 positions.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_report.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_session.h"
#include "fixtures/moonshine/moonshine_fixture.h"
#include "support/temp_dir.h"

namespace {

// Written once by a child process, so that the writer's memory does not count in the peak.
const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = dir.file("moonshine-tiny.gguf");
    static bool written = [] {
        const pid_t pid = fork();
        if (pid == 0) {
            const velora_test::MoonshineFixture fx(velora_test::MoonshineProfile::tiny(), 1);
            _exit(fx.write(path) ? 0 : 1);
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    (void)written;
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    if (m == nullptr && velora_model_load_file(model_path().c_str(), nullptr, &m) != VELORA_OK) m = nullptr;
    return m;
}

bool finished(velora_status st) {
    return st == VELORA_OK || st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION;
}

// Argument: threads (0: every usable core).
void BM_MoonshineRun60s(benchmark::State &state) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    velora_model *m = model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    const int threads = velora_bench::threads_or_all(state.range(0));
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = threads;
    velora_session *s = nullptr;
    if (velora_session_init(m, &sp, &s) != VELORA_OK) return state.SkipWithError("session init failed");
    std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    const auto &ms = *static_cast<velora::moonshine::MoonshineSession *>(s);
    // One untimed run: thread teams and buffers come up.
    if (!finished(velora_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr))) {
        velora_session_free(s);
        return state.SkipWithError("run failed");
    }
    double seconds = 0.0, enc_ms = 0.0, dec_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!finished(velora_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr))) {
            velora_session_free(s);
            return state.SkipWithError("run failed");
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        enc_ms += ms.encode_us / 1000.0;
        dec_ms += ms.decode_us / 1000.0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["rtf"] = seconds / runs / 60.0;
    state.counters["encode_ms"] = enc_ms / runs;
    state.counters["decode_ms"] = dec_ms / runs;
    state.counters["positions"] = ms.kv.n_past[0];
    velora_bench::report_threads_and_memory(state, threads, model_path());
    velora_session_free(s);
}

BENCHMARK(BM_MoonshineRun60s)
    ->ArgNames({"threads"})
    ->Args({1})
    ->Args({0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
