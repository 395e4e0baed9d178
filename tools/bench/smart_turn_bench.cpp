// Smart Turn at the published geometry (whisper-tiny's encoder: 4 layers, width 384, 6 heads, 80
// mels over an 8 s window; pooling 256, classifier 256 and 64; random weights, or the model file
// VELORA_BENCH_MODEL names): one 8 s clip scored through the turn operations on one thread and on
// every core the process may use, with clips per second, the front-end and network times, the peak
// resident memory and the model file's size. tools/reference/bench smart_turn times the torch
// network beside it.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "arch/smart_turn/smart_turn_model.h"
#include "arch/smart_turn/turn_session.h"
#include "fixtures/smart_turn/smart_turn_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("smart_turn.gguf"), [](const std::string &out) {
        return velora_test::SmartTurnFixture(velora_test::SmartTurnProfile::published()).write(out);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "smart_turn");
}

// Argument: threads (0: every usable core).
void BM_SmartTurnClip8s(benchmark::State &state) {
    velora_model *m = model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    const auto &ops = velora::smart_turn::k_turn_ops;
    std::unique_ptr<velora_turn_session> base(ops.new_session());
    auto &s = static_cast<velora::smart_turn::Session &>(*base);
    s.model = m;
    s.n_threads = velora_bench::threads_or_all(state.range(0));
    const int64_t n = ops.info(m).max_audio_samples;
    const std::vector<float> pcm = velora_bench::tone_under_noise(static_cast<size_t>(n));
    float p = 0.0f;
    if (ops.score_clip(&s, pcm.data(), n, &p) != VELORA_OK) return state.SkipWithError("score failed");
    double seconds = 0.0, fe_ms = 0.0, net_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (ops.score_clip(&s, pcm.data(), n, &p) != VELORA_OK) return state.SkipWithError("score failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fe_ms += s.frontend_us / 1000.0;
        net_ms += s.encode_us / 1000.0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["clips_per_s"] = runs / seconds;
    state.counters["frontend_ms"] = fe_ms / runs;
    state.counters["network_ms"] = net_ms / runs;
    velora_bench::report_threads_and_memory(state, s.n_threads, model_path());
}

BENCHMARK(BM_SmartTurnClip8s)->Apply(velora_bench::over_threads_real_time)->Iterations(10);

} // namespace
