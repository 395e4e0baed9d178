// Silero VAD at the published 16 kHz geometry (n_fft 256, 512-sample frames, LSTM 128, random
// weights): a 60 s stream (1875 frames) scored through the voice-activity operations on one thread
// and on every core the process may use, with frames scored per second, the real-time factor, the
// encoder and decoder times, the peak resident memory and the model file's size. VELORA_BENCH_THREADS
// sets other thread counts.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_model.h"
#include "arch/silero_vad/vad_session.h"
#include "fixtures/silero_vad/silero_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = dir.file("silero-vad.gguf");
    static const bool written = velora_test::SileroFixture(velora_test::SileroProfile::standard()).write(path);
    (void)written;
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "silero_vad");
}

// Argument: threads (0: every usable core).
void BM_SileroVadScore60s(benchmark::State &state) {
    velora_model *m = model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    const auto &ops = velora::silero_vad::k_vad_ops;
    std::unique_ptr<velora_vad_session> base(ops.new_session());
    auto &s = static_cast<velora::silero_vad::Session &>(*base);
    s.model = m;
    s.n_threads = velora_bench::threads_or_all(state.range(0));
    const int64_t frames = 60 * 16000 / ops.frame_samples(m);
    std::vector<float> pcm = velora_bench::tone_under_noise(static_cast<size_t>(frames * ops.frame_samples(m)));
    std::vector<float> probs(static_cast<size_t>(frames));
    ops.reset(&s);
    if (ops.score(&s, pcm.data(), frames, probs.data()) != VELORA_OK) return state.SkipWithError("score failed");
    double seconds = 0.0, enc_ms = 0.0, dec_ms = 0.0;
    for (auto _ : state) {
        ops.reset(&s);
        s.encode_us = s.decode_us = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (ops.score(&s, pcm.data(), frames, probs.data()) != VELORA_OK) return state.SkipWithError("score failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        enc_ms += s.encode_us / 1000.0;
        dec_ms += s.decode_us / 1000.0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["frames_per_s"] = static_cast<double>(frames) * runs / seconds;
    state.counters["rtf"] = seconds / runs / 60.0;
    state.counters["encode_ms"] = enc_ms / runs;
    state.counters["decode_ms"] = dec_ms / runs;
    velora_bench::report_threads_and_memory(state, s.n_threads, model_path());
}

BENCHMARK(BM_SileroVadScore60s)->Apply(velora_bench::over_threads_real_time)->Iterations(5);

} // namespace
