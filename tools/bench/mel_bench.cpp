// Log-mel front-end over 30 s of 16 kHz audio, reported as audio seconds processed per second
// (VELORA_BENCH_THREADS sets the thread counts).
#include <benchmark/benchmark.h>

#include "bench_report.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/audio/mel.h"
#include "threads.h"

namespace {

constexpr int k_rate = 16000;
constexpr int k_seconds = 30;

// The fixed seed makes every call return the same 480,000 samples (16000 * 30), so all argument
// sets process identical input.
std::vector<float> audio() {
    std::vector<float> x(static_cast<size_t>(k_rate) * k_seconds);
    uint32_t s = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits of the state scale to [0, 1), giving noise within ±0.1; with the 0.3
        // sine the signal stays within ±0.4.
        x[i] = static_cast<float>((static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 0.2 + 0.3 * std::sin(0.02 * i));
    }
    return x;
}

// Arguments: n_fft, mel count, threads (0: all cores).
void BM_MelFrontend(benchmark::State &state) {
    velora::MelConfig c;
    c.n_fft = static_cast<int32_t>(state.range(0));
    // At 16 kHz this is a 25 ms window every 10 ms; it fills an n_fft of 400 and is shorter than
    // one of 512.
    c.win_length = 400;
    c.hop_length = 160;
    c.num_mels = static_cast<int32_t>(state.range(1));
    c.pre_emphasis = 0.0f;
    c.pad_mode = "reflect";
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
    const velora::MelFrontend fe(c);
    const std::vector<float> x = audio();
    // Resolved here so that the threads counter shows the real count instead of 0.
    const int threads = state.range(2) > 0 ? static_cast<int>(state.range(2)) : velora::hardware_concurrency();
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    for (auto _ : state) {
        if (fe.compute(x.data(), x.size(), out, mels, frames, threads, 0) != 0) {
            state.SkipWithError("compute failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
    // kIsRate divides by elapsed time: 10 iterations in 2 s report 300 / 2 = 150.
    state.counters["audio_s_per_s"] =
        benchmark::Counter(static_cast<double>(k_seconds) * state.iterations(), benchmark::Counter::kIsRate);
}

// The order of the lists must match the state.range indices 0, 1 and 2.
BENCHMARK(BM_MelFrontend)
    ->ArgNames({"n_fft", "mels", "threads"})
    ->ArgsProduct({{400, 512}, {80, 128}, velora_bench::thread_counts({1, 4, 8, 0})})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
