// SenseVoice at the published small geometry (80 mels stacked 7 by 6, width 512, 4 heads, FFN 2048,
// FSMN kernel 11, 50 + 20 blocks, 25055 pieces; random weights, F32): one 60 s recording through the
// run hook on one thread and on every core the process may use, with the front-end and encoder
// times (the CTC head is inside the encoder graph), the real-time factor, the peak resident memory
// and the model file's size. tools/reference/benchmark/families/sensevoice.py times the PyTorch
// network beside it.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice_model.h"
#include "arch/sensevoice/sensevoice_session.h"
#include "fixtures/sensevoice/sensevoice_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("sensevoice.gguf"), [](const std::string &out) {
        return velora_test::SenseVoiceFixture(velora_test::SenseVoiceProfile::small()).write(out);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    if (m == nullptr) m = velora_bench::load_model(model_path(), "sensevoice");
    return m;
}

// Argument: threads (0: every usable core).
void BM_SenseVoice60s(benchmark::State &state) {
    velora_model *m = model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = velora_bench::threads_or_all(state.range(0));
    velora_session *base = nullptr;
    if (velora_session_init(m, &sp, &base) != VELORA_OK) return state.SkipWithError("session failed");
    std::unique_ptr<velora_session, void (*)(velora_session *)> s(base, velora_session_free);
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    if (velora::sensevoice::run(base, pcm.data(), static_cast<int>(pcm.size()), nullptr) != VELORA_OK)
        return state.SkipWithError("run failed");
    double seconds = 0.0, fe_ms = 0.0, enc_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (velora::sensevoice::run(base, pcm.data(), static_cast<int>(pcm.size()), nullptr) != VELORA_OK)
            return state.SkipWithError("run failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fe_ms += base->frontend_us / 1000.0;
        enc_ms += base->encode_us / 1000.0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["frontend_ms"] = fe_ms / runs;
    state.counters["encoder_ms"] = enc_ms / runs;
    state.counters["rtf"] = seconds / runs / 60.0;
    velora_bench::report_threads_and_memory(state, sp.n_threads, model_path());
}

BENCHMARK(BM_SenseVoice60s)->Apply(velora_bench::over_threads_real_time)->Iterations(2);

} // namespace
