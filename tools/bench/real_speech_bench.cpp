// The maker's moonshine tiny (converted into the model cache by tools/fetch-model moonshine-tiny) on
// the five LibriVox clips of pocketsphinx-testdata (24.6 s of speech) through velora_run, on one thread
// and on every core the process may use: the real-time factor (processing time over audio time) of
// the five clips together. tools/reference/bench-real-speech prints it next to onnxruntime on the
// maker's ONNX pair. Skipped with a message when the model or the clips are not there.
#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "bench_session.h"

#include <chrono>
#include <string>
#include <vector>

#include "support/real_weights.h"
#include "velora.h"

namespace {

// Argument: threads (0: every usable core).
void BM_MoonshineTinyLibriVox(benchmark::State &state) {
    const std::string path = velora_test::real_model("moonshine-tiny");
    if (path.empty()) return state.SkipWithError("no moonshine-tiny in the model cache (tools/fetch-model)");
    const std::vector<velora_test::SpokenClip> clips = velora_test::librivox_clips();
    if (clips.empty()) return state.SkipWithError("no LibriVox clips (pocketsphinx-testdata)");
    static velora_model *m = nullptr;
    if (m == nullptr && velora_model_load_file(path.c_str(), nullptr, &m) != VELORA_OK) {
        m = nullptr;
        return state.SkipWithError("model load failed");
    }
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session session = velora_bench::new_session(m, threads);
    if (!session) return state.SkipWithError("session init failed");
    velora_session *s = session.get();
    double audio = 0.0;
    for (const auto &c : clips)
        audio += static_cast<double>(c.pcm.size()) / 16000.0;
    auto run_all = [&] {
        for (const auto &c : clips)
            if (velora_run(s, c.pcm.data(), static_cast<int32_t>(c.pcm.size()), nullptr) != VELORA_OK) return false;
        return true;
    };
    // One untimed pass: thread teams and buffers come up.
    if (!run_all()) return state.SkipWithError("run failed");
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!run_all()) return state.SkipWithError("run failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / audio;
    state.counters["audio_s"] = audio;
    velora_bench::report_threads_and_memory(state, threads, path);
}

BENCHMARK(BM_MoonshineTinyLibriVox)->Apply(velora_bench::over_one_and_all_threads)->Iterations(3);

} // namespace
