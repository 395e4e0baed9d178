// granite_speech_nar at the benchmark geometry of its fixture (the granite speech encoder: 10 blocks of
// 1024, 8 heads, 80 mels; a two-block 1024-wide projector over windows of 15 frames; 10 of the 40
// layers of the 2B-class language model, hidden 2048, 100352 pieces; random F16 matrices): one 60 s
// recording through velora_run on one thread and on every core the process may use
// (VELORA_BENCH_THREADS sets other counts), with the front-end, encoder (encoder, BPE head and
// projector) and decoder (the one non-causal pass) times, the peak resident memory and the model
// file's size. Random weights draft a token for nearly every BPE window, so the decoder's pass covers
// about 600 audio tokens and 1500 slots. tools/reference/benchmark/families/granite_speech_nar.py times
// the same pieces in torch beside it.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"

#include <chrono>
#include <string>
#include <vector>

#include "arch/granite_nar/nar_session.h"
#include "fixtures/granite_nar/granite_nar_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr int kLayers = 10; // as tools/reference/benchmark/families/granite_speech_nar.py

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("granite_nar.gguf"), [](const std::string &out) {
        return velora_test::GraniteNarFixture(velora_test::GraniteNarProfile::published(kLayers)).write(out);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "granite_speech_nar");
}

// One run per iteration, no warm-up (a run takes tens of seconds on one thread). Argument: threads
// (0: every usable core).
void BM_GraniteNarRun60s(benchmark::State &state) {
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(model(), threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    const auto &fs = *static_cast<const velora::granite_nar::GraniteNarSession *>(s.get());
    double fe_ms = 0.0, enc_ms = 0.0, dec_ms = 0.0, audio = 0.0;
    for (auto _ : state) {
        if (velora_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != VELORA_OK)
            return state.SkipWithError("run failed");
        fe_ms += fs.frontend_us / 1000.0;
        enc_ms += fs.encode_us / 1000.0;
        dec_ms += fs.decode_us / 1000.0;
        audio += fs.n_audio;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["frontend_ms"] = fe_ms / runs;
    state.counters["encode_ms"] = enc_ms / runs;
    state.counters["decode_ms"] = dec_ms / runs;
    state.counters["audio_tokens"] = audio / runs;
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_GraniteNarRun60s)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

} // namespace
