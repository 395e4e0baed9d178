// The nemotron3 diarizer at a geometry of the published size class (18 transformer blocks of 512 over
// 128 stacked mels, a 192-wide head, F16 matrices, random weights): a 60 s recording diarized through
// velora_diarize_run with the very-high-latency preset (chunks of 340 encoder frames, right context
// 40, cache 264, FIFO 40), on the requested thread counts; the real-time factor, the front-end and
// encoder times, the peak resident memory of the process and the file's size.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/nemotron3_diar/nemotron3_fixture.h"
#include "session.h"
#include "support/temp_dir.h"

namespace {

std::string model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("nemotron3-diar.gguf"), [](const std::string &p) {
        return velora_test::Nemotron3Fixture(velora_test::Nemotron3Profile::published(), 1).write(p);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    if (m == nullptr && velora_model_load_file(model_path().c_str(), nullptr, &m) != VELORA_OK) m = nullptr;
    return m;
}

void BM_Nemotron3Diarize60s(benchmark::State &state) {
    velora_model *m = model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    const int threads = velora_bench::threads_or_all(state.range(0));
    velora_diarize_session_params sp;
    velora_diarize_session_params_init(&sp);
    sp.n_threads = threads;
    velora_diarize_session *s = nullptr;
    if (velora_diarize_session_init(m, &sp, &s) != VELORA_OK) return state.SkipWithError("session init failed");
    std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    velora_nemotron3_diar_diarize_ext ext;
    velora_nemotron3_diar_diarize_ext_init(&ext);
    ext.preset = VELORA_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY;
    velora_diarize_params dp;
    velora_diarize_params_init(&dp);
    dp.ext = &ext;
    const int32_t n = static_cast<int32_t>(pcm.size());
    // One untimed run: thread teams and buffers come up.
    if (velora_diarize_run(s, pcm.data(), n, &dp) != VELORA_OK) {
        velora_diarize_session_free(s);
        return state.SkipWithError("diarize failed");
    }
    double seconds = 0.0, fe_ms = 0.0, enc_ms = 0.0;
    for (auto _ : state) {
        s->frontend_us = 0;
        s->encode_us = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (velora_diarize_run(s, pcm.data(), n, &dp) != VELORA_OK) {
            velora_diarize_session_free(s);
            return state.SkipWithError("diarize failed");
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fe_ms += s->frontend_us / 1000.0;
        enc_ms += s->encode_us / 1000.0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["rtf"] = seconds / runs / 60.0;
    state.counters["frontend_ms"] = fe_ms / runs;
    state.counters["encode_ms"] = enc_ms / runs;
    state.counters["segments"] = velora_diarize_n_segments(s);
    velora_bench::report_threads_and_memory(state, threads, model_path());
    velora_diarize_session_free(s);
}

BENCHMARK(BM_Nemotron3Diarize60s)
    ->ArgNames({"threads"})
    ->ArgsProduct({velora_bench::thread_counts({1, 0})})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
