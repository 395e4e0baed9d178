// Parakeet cache-aware streaming at the 110M-class FastConformer geometry (17 blocks, width 512,
// chunked_limited attention of 70 left and 13 right frames, causal convolutions, RNN-T head with a
// 640-wide predictor and joint, random F16 weights): 60 s of audio fed as live 100 ms packets, with
// the real-time factor, the mean and worst latency of a packet that completed a chunk, the chunks
// emitted, the peak resident memory of the process and the model file's size.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_session.h"
#include "fixtures/parakeet/parakeet_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr size_t k_packet = 1600; // 100 ms

// Written once by a child process, so that the writer's memory does not count in the peak.
std::string model_path() {
    static velora_test::TempDir dir;
    const std::string path = dir.file("parakeet-110m-stream.gguf");
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return path;
    const pid_t pid = fork();
    if (pid == 0) {
        velora_test::ParakeetProfile p = velora_test::ParakeetProfile::small_110m("rnnt");
        p.style = "chunked_limited";
        p.att_left = 70;
        p.att_right = 13;
        p.write_att_context = true;
        p.att_context_choices = {70, 13, 70, 6, 70, 1, 70, 0};
        p.conv_context_left = p.conv_kernel - 1;
        p.conv_context_right = 0;
        _exit(velora_test::ParakeetFixture(p, 1).write(path) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "parakeet");
}

// One stream over the recording; false on a failed call.
bool stream_once(velora_session *s, const std::vector<float> &pcm, std::vector<double> &chunk_ms) {
    const auto &ps = *static_cast<const velora::parakeet::ParakeetSession *>(s);
    velora_run_params rp;
    velora_run_params_init(&rp);
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    if (velora_stream_begin(s, &rp, &sp) != VELORA_OK) return false;
    for (size_t i = 0; i < pcm.size(); i += k_packet) {
        const int before = ps.caches.chunk_counter;
        const auto t0 = std::chrono::steady_clock::now();
        if (velora_stream_feed(s, pcm.data() + i, static_cast<int32_t>(std::min(k_packet, pcm.size() - i)), nullptr) !=
            VELORA_OK)
            return false;
        if (ps.caches.chunk_counter != before)
            chunk_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const bool ok = velora_stream_finalize(s, nullptr) == VELORA_OK;
    velora_stream_reset(s);
    return ok;
}

// Arguments: threads (0: every usable core).
void BM_ParakeetStream60s(benchmark::State &state) {
    velora_model *m = model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session session = velora_bench::new_session(m, threads);
    if (!session) return state.SkipWithError("session init failed");
    velora_session *s = session.get();
    std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    std::vector<double> warm;
    if (!stream_once(s, std::vector<float>(pcm.begin(), pcm.begin() + 5 * 16000), warm))
        return state.SkipWithError("stream failed");
    double seconds = 0.0;
    std::vector<double> chunk_ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!stream_once(s, pcm, chunk_ms)) return state.SkipWithError("stream failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double runs = static_cast<double>(state.iterations());
    double sum = 0.0, worst = 0.0;
    for (double v : chunk_ms) {
        sum += v;
        worst = std::max(worst, v);
    }
    state.counters["rtf"] = seconds / runs / 60.0;
    state.counters["chunk_ms_mean"] = chunk_ms.empty() ? 0.0 : sum / static_cast<double>(chunk_ms.size());
    state.counters["chunk_ms_max"] = worst;
    state.counters["chunks"] = static_cast<double>(chunk_ms.size()) / runs;
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_ParakeetStream60s)->Apply(velora_bench::over_one_and_all_threads)->Iterations(1);

} // namespace
