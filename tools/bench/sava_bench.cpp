// SAVA at the default geometry (128 mels, 640-sample frames, width 512, a four-layer trunk of
// Mamba-2 and attention layers, random weights): a 60 s stream (1500 frames) scored through the
// voice-activity operations in steps of 64 frames, and a batched turn step of 32 sessions, on one
// thread and on every core; frames per second, the real-time factor, peak memory and the file size.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "arch/sava/sava_model.h"
#include "arch/sava/sessions.h"
#include "fixtures/sava/sava_fixture.h"
#include "support/temp_dir.h"

namespace {

// Writes the model file once per process, loads it once and shares it between a stream-scoring
// benchmark and a batched-step benchmark, both taking the thread count as their argument. Each
// benchmark makes its own sessions from the architecture's operation table, attaches the shared
// model to them by hand and resets them before every timed pass. Only the work between the two
// clock reads enters the speed counters, so the resets stay out of them.
const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("sava.gguf"), [](const std::string &out) {
        return velora_test::SavaFixture(
                   velora_test::SavaProfile::standard({"mamba", "attention", "mamba", "attention"}))
            .write(out);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "sava");
}

// Argument: threads (0: every usable core).
void BM_SavaVadScore60s(benchmark::State &state) {
    velora_model *m = model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    const auto &ops = velora::sava::k_vad_ops;
    std::unique_ptr<velora_vad_session> s(ops.new_session());
    s->model = m;
    s->n_threads = velora_bench::threads_or_all(state.range(0));
    // Whole frames only: 960000 samples / 640 gives 1500. The signal is then sized from this
    // count, so score reads exactly frames * frame_samples values.
    const int64_t frames = 60 * 16000 / ops.frame_samples(m);
    const std::vector<float> pcm = velora_bench::tone_under_noise(static_cast<size_t>(frames * ops.frame_samples(m)));
    std::vector<float> probs(static_cast<size_t>(frames));
    // An untimed first pass, so that work done only on a session's first score stays out of the
    // timings.
    if (ops.score(s.get(), pcm.data(), frames, probs.data()) != VELORA_OK) return state.SkipWithError("score failed");
    double seconds = 0.0;
    for (auto _ : state) {
        // Without the reset, each pass would carry on from the stream state the last one left.
        ops.reset(s.get());
        const auto t0 = std::chrono::steady_clock::now();
        if (ops.score(s.get(), pcm.data(), frames, probs.data()) != VELORA_OK)
            return state.SkipWithError("score failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double runs = static_cast<double>(state.iterations());
    // seconds is the sum over all passes: 3 passes in 1.5 s give 1500 * 3 / 1.5 = 3000 frames per
    // second, and a real-time factor of 1.5 / 3 / 60, about 0.008.
    state.counters["frames_per_s"] = static_cast<double>(frames) * runs / seconds;
    state.counters["rtf"] = seconds / runs / 60.0;
    velora_bench::report_threads_and_memory(state, s->n_threads, model_path());
}

// One frame of 32 turn sessions per call, 50 calls (2 s of audio for each session).
void BM_SavaTurnBatch32(benchmark::State &state) {
    velora_model *m = model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    const auto &ops = velora::sava::k_turn_ops;
    constexpr int n = 32, steps = 50;
    std::vector<std::unique_ptr<velora_turn_session>> owned;
    // step_batch takes an array of plain pointers; owned keeps the sessions alive behind them.
    std::vector<velora_turn_session *> sessions;
    for (int i = 0; i < n; ++i) {
        owned.emplace_back(ops.new_session());
        owned.back()->model = m;
        sessions.push_back(owned.back().get());
    }
    // Here the thread count goes to step_batch itself and is not set on the sessions.
    const int threads = velora_bench::threads_or_all(state.range(0));
    const int frame = ops.info(m).frame_samples;
    const std::vector<float> pcm = velora_bench::tone_under_noise(static_cast<size_t>(frame * steps));
    std::vector<float> turn(n), speech(n);
    double seconds = 0.0;
    for (auto _ : state) {
        for (auto *s : sessions)
            ops.reset(s);
        const auto t0 = std::chrono::steady_clock::now();
        for (int f = 0; f < steps; ++f) {
            // Every session reads the same frame: at f = 3 all 32 pointers are pcm + 1920.
            std::vector<const float *> frames(n, pcm.data() + f * frame);
            if (ops.step_batch(sessions.data(), n, threads, frames.data(), turn.data(), speech.data()) != VELORA_OK)
                return state.SkipWithError("step failed");
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double runs = static_cast<double>(state.iterations());
    // One pass counts 32 * 50 = 1600 session frames.
    state.counters["session_frames_per_s"] = static_cast<double>(n * steps) * runs / seconds;
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_SavaVadScore60s)->Apply(velora_bench::over_threads_real_time)->Iterations(3);

BENCHMARK(BM_SavaTurnBatch32)->Apply(velora_bench::over_threads_real_time)->Iterations(3);

} // namespace
