// Fun-ASR-Nano's audio side at the published geometry (the SenseVoice-small SAN-M encoder: 80 mels
// stacked 7 by 6, width 512, FFN 2048, kernel 11, 50 + 20 blocks; the two-block adaptor into width
// 1024; random weights, F32) before a one-layer decoder: one 60 s recording through the family's
// filter bank, encoder and adaptor on one thread and on every core the process may use, with the
// front-end and encoder times, the peak resident memory and the model file's size. The decoder is
// the audio-LLM kit that velora_bench_qwen3_asr times at the same 0.6B geometry.
// tools/reference/benchmark/families/funasr_nano.py times the PyTorch network beside it.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_session.h"
#include "arch/funasr_nano/run_parts.h"
#include "fixtures/funasr_nano/funasr_nano_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fn = velora::funasr_nano;

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("funasr_nano.gguf"), [](const std::string &out) {
        velora_test::FunAsrNanoProfile p = velora_test::FunAsrNanoProfile::published();
        p.dec_layers = 1;
        p.intermediate = 1024;
        p.heads = 8;
        p.kv_heads = 4;
        p.filler_pieces = 0;
        return velora_test::FunAsrNanoFixture(p).write(out);
    });
    return path;
}

// Argument: threads (0: every usable core).
void BM_FunAsrNanoEncoder60s(benchmark::State &state) {
    static velora_model *m = velora_bench::load_model(model_path(), "funasr_nano");
    if (m == nullptr) return state.SkipWithError("model load failed");
    const auto &model = static_cast<const fn::FunAsrNanoModel &>(*m);
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = velora_bench::threads_or_all(state.range(0));
    velora_session *base = nullptr;
    if (velora_session_init(m, &sp, &base) != VELORA_OK) return state.SkipWithError("session failed");
    std::unique_ptr<velora_session, void (*)(velora_session *)> owner(base, velora_session_free);
    auto &s = static_cast<fn::FunAsrNanoSession &>(*base);
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    auto once = [&](double &fe_ms, double &enc_ms) {
        const auto t0 = std::chrono::steady_clock::now();
        const int T = model.frontend->compute(pcm.data(), pcm.size(), s.features);
        const auto t1 = std::chrono::steady_clock::now();
        int64_t encode_us = 0;
        if (T < 1 || fn::encode_and_adapt(s, model, T, false, encode_us) != VELORA_OK) return false;
        fe_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        enc_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
        return true;
    };
    double fe = 0.0, enc = 0.0, fe_sum = 0.0, enc_sum = 0.0;
    if (!once(fe, enc)) return state.SkipWithError("encode failed"); // untimed warm-up
    for (auto _ : state) {
        if (!once(fe, enc)) return state.SkipWithError("encode failed");
        fe_sum += fe;
        enc_sum += enc;
        state.SetIterationTime((fe + enc) / 1000.0);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["frontend_ms"] = fe_sum / runs;
    state.counters["encoder_ms"] = enc_sum / runs;
    velora_bench::report_threads_and_memory(state, sp.n_threads, model_path());
}

BENCHMARK(BM_FunAsrNanoEncoder60s)->Apply(velora_bench::over_threads_manual_time)->Iterations(2);

} // namespace
