// canary_qwen at the 2.5B-class geometry, random weights, F16 matrices, on one thread and on every core
// the process may use (VELORA_BENCH_THREADS sets other counts), with the resident memory:
// - the decoder (28 layers, hidden 2048, 16 query and 8 key/value heads of 128, intermediate 6144,
//   151936 pieces, tied head) of a model file: a 200-token prompt prefilled into an empty cache, then
//   greedy steps through the reusable step graph (the counter is the cost of one decoded token);
// - the FastConformer encoder and projection (32 blocks, width 1024, 8 heads, feed-forward 4096, 256
//   subsampling channels, 128 mels) on a 60 s recording through velora_run, in front of a one-layer
//   decoder scripted to end at once: the counters are the front-end and the encoder times.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_session.h"
#include "common/llm/greedy.h"
#include "fixtures/canary_qwen/canary_qwen_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace llm = velora::llm;
namespace cq = velora::canary_qwen;

constexpr int kPrompt = 200, kSteps = 32;

velora_test::CanaryQwenProfile f16(velora_test::CanaryQwenProfile p) {
    p.matrix_type = GGML_TYPE_F16;
    return p;
}

const std::string &decoder_model_path() {
    static velora_test::TempDir dir;
    static const std::string path =
        velora_bench::model_file(dir.file("canary-qwen-decoder.gguf"), [](const std::string &out) {
            return velora_test::CanaryQwenFixture(f16(velora_test::CanaryQwenProfile::decoder_2_5b()), 1).write(out);
        });
    return path;
}

const std::string &encoder_model_path() {
    static velora_test::TempDir dir;
    static const std::string path =
        velora_bench::model_file(dir.file("canary-qwen-encoder.gguf"), [](const std::string &out) {
            const velora_test::CanaryQwenFixture fx(f16(velora_test::CanaryQwenProfile::encoder_2_5b()), 1);
            return fx.write(out, fx.scripted_silence());
        });
    return path;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Prefill of a 200-token prompt, then 32 greedy steps. Argument: threads (0: every usable core).
void BM_CanaryQwenDecodeToken(benchmark::State &state) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    static velora_model *m = velora_bench::load_model(decoder_model_path(), "canary_qwen");
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(m, threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    auto &cs = static_cast<cq::CanaryQwenSession &>(*s);
    const auto &model = static_cast<const cq::CanaryQwenModel &>(*m);
    if (!velora::graph_exec::ensure_scheduler(cs, model.plan, "bench")) return state.SkipWithError("scheduler");
    const llm::DecoderView view = cq::decoder_view(model.weights, model.hparams);
    const llm::KvShape shape{model.hparams.dec_head_dim, model.hparams.dec_n_kv_heads, model.hparams.dec_n_layers};
    std::vector<int32_t> prompt(kPrompt);
    for (int i = 0; i < kPrompt; ++i)
        prompt[static_cast<size_t>(i)] = (i * 7919) % view.vocab;
    llm::SplicedPrompt sp;
    sp.ids = prompt.data();
    sp.n_tokens = kPrompt;
    llm::PrefillOpts po;
    po.flash = true;
    llm::GreedyConfig g;
    g.eos = -1;
    g.budget = kSteps + 1;
    g.n_kv = 1024;
    g.kv_cap = 1024;
    g.backend = model.plan.primary;
    g.flash = true;
    g.step_caller = "bench step";
    g.run_caller = "bench";
    double per_token_ms = 0.0, prefill_ms = 0.0;
    int runs = 0;
    for (auto _ : state) {
        if (cs.prepare_cache(model.plan.primary, 1024, shape, "bench") != VELORA_OK)
            return state.SkipWithError("cache");
        llm::PrefillOutcome pre;
        const auto t0 = std::chrono::steady_clock::now();
        if (llm::run_prefill(cs, view, cs.kv, sp, po, "bench", 64u << 20, pre) != VELORA_OK)
            return state.SkipWithError("prefill failed");
        prefill_ms += ms_since(t0);
        std::vector<int32_t> tokens{pre.first_token};
        llm::Stop stop;
        llm::GreedyStats st;
        const auto t1 = std::chrono::steady_clock::now();
        if (llm::run_greedy(cs, view, cs.kv, g, tokens, stop, &st) != VELORA_OK)
            return state.SkipWithError("decode failed");
        per_token_ms += (ms_since(t1) - st.build_us / 1000.0) / std::max(st.steps, 1);
        ++runs;
    }
    state.counters["ms_per_token"] = per_token_ms / std::max(runs, 1);
    state.counters["prefill_ms"] = prefill_ms / std::max(runs, 1);
    velora_bench::report_threads_and_memory(state, threads, decoder_model_path());
}

// The front end and the encoder of a 60 s run. Argument: threads (0: every usable core).
void BM_CanaryQwenEncoder60s(benchmark::State &state) {
    static velora_model *m = velora_bench::load_model(encoder_model_path(), "canary_qwen");
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(m, threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    if (!velora_bench::run_to_end(s.get(), pcm)) return state.SkipWithError("run failed"); // untimed warm-up
    double fe_ms = 0.0, enc_ms = 0.0;
    for (auto _ : state) {
        if (!velora_bench::run_to_end(s.get(), pcm)) return state.SkipWithError("run failed");
        fe_ms += s->frontend_us / 1000.0;
        enc_ms += s->encode_us / 1000.0;
        state.SetIterationTime(static_cast<double>(s->frontend_us + s->encode_us) / 1e6);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["frontend_ms"] = fe_ms / runs;
    state.counters["encode_ms"] = enc_ms / runs;
    velora_bench::report_threads_and_memory(state, threads, encoder_model_path());
}

BENCHMARK(BM_CanaryQwenDecodeToken)
    ->ArgNames({"threads"})
    ->ArgsProduct({velora_bench::thread_counts({1, 0})})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_CanaryQwenEncoder60s)
    ->ArgNames({"threads"})
    ->ArgsProduct({velora_bench::thread_counts({1, 0})})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace
