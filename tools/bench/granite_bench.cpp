// granite_speech's language model at the 2B-class widths (hidden 2048, 32 query and 8 key/value heads
// of 64, intermediate 8192, 100352 pieces, tied head, the four Granite multipliers; random F16
// matrices, and in the Q8 benchmarks the same values with the decoder's matrices quantized to Q8_0, as
// tools/convert --type q8_0 stores them) behind a one-layer encoder, on one thread and on every core the process may
// use (VELORA_BENCH_THREADS sets other counts), with the resident memory: a 200-token prompt prefilled into an empty
// cache (timed alone), then greedy steps through the reusable step graph (the counter is the cost of one decoded
// token). 10 of the published 40 layers, so that both sides fit beside other work on a shared machine (the per-token
// cost grows with the layer count; the head does not).
#include <benchmark/benchmark.h>

#include "bench_model.h"
#include "bench_report.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "arch/granite/catalog.h"
#include "arch/granite/granite_model.h"
#include "arch/granite/granite_session.h"
#include "common/llm/greedy.h"
#include "fixtures/granite/granite_fixture.h"
#include "graph_exec.h"
#include "support/reference_case.h"
#include "support/temp_dir.h"

namespace {

namespace g = velora::granite;
namespace llm = velora::llm;

constexpr int kPrompt = 200, kSteps = 32;

constexpr int kLayers = 10; // as tools/reference/benchmark/families/granite_speech.py

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("granite.gguf"), [](const std::string &out) {
        const velora_test::GraniteFixture fx(velora_test::GraniteProfile::decoder_2b(kLayers));
        return fx.write(out);
    });
    return path;
}

// The same file with the decoder's matrices stored Q8_0 (the encoder's stay F16).
const std::string &q8_model_path() {
    static velora_test::TempDir dir;
    static const std::string path =
        velora_bench::written_by_child(dir.file("granite-q8_0.gguf"), [](const std::string &out) {
            return !model_path().empty() &&
                   velora_test::retype_model(model_path(), out, velora_test::q8_0_matrices("dec."), GGML_TYPE_Q8_0);
        });
    return path;
}

// NULL when the file does not load.
g::GraniteModel *model(bool q8_0) {
    static velora_model *f16 = velora_bench::load_model(model_path(), "granite_speech");
    static velora_model *q8 = nullptr;
    if (!q8_0) return static_cast<g::GraniteModel *>(f16);
    return static_cast<g::GraniteModel *>(velora_bench::load_once(q8, q8_model_path(), "granite_speech"));
}

// A session of the model with `threads` threads and the fixed prompt.
struct Prefill {
    Prefill(g::GraniteModel *m, int threads) : m(m) {
        if (m == nullptr) return;
        velora_session_params sp;
        velora_session_params_init(&sp);
        sp.n_threads = threads;
        velora_session *out = nullptr;
        if (g::init_context(m, &sp, &out) == VELORA_OK) s.reset(static_cast<g::GraniteSession *>(out));
        prompt.resize(kPrompt);
        for (int i = 0; i < kPrompt; ++i)
            prompt[static_cast<size_t>(i)] = (i * 7919) % m->hparams.dec_vocab_size;
        spliced.ids = prompt.data();
        spliced.n_tokens = kPrompt;
        opts.flash = true;
        view = g::decoder_view(m->weights, m->hparams);
    }
    bool ready() { return s && velora::graph_exec::ensure_scheduler(*s, m->plan, "granite"); }
    velora_status run(llm::PrefillOutcome &out) {
        const g::GraniteHParams &hp = m->hparams;
        if (velora_status st =
                s->prepare_cache(m->plan.primary, 1024, {hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers}, "bench"))
            return st;
        return llm::run_prefill(*s, view, s->kv, spliced, opts, "bench", 64u << 20, out);
    }

    g::GraniteModel *m;
    std::unique_ptr<g::GraniteSession> s;
    std::vector<int32_t> prompt;
    llm::SplicedPrompt spliced;
    llm::PrefillOpts opts;
    llm::DecoderView view;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The prefill alone. Argument: threads (0: every usable core).
void measure_prefill(benchmark::State &state, bool q8_0) {
    const int threads = velora_bench::threads_or_all(state.range(0));
    Prefill p(model(q8_0), threads);
    if (!p.ready()) return state.SkipWithError("model or session failed");
    llm::PrefillOutcome pre;
    if (p.run(pre) != VELORA_OK) return state.SkipWithError("prefill failed"); // untimed warm-up
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (p.run(pre) != VELORA_OK) return state.SkipWithError("prefill failed");
        state.SetIterationTime(ms_since(t0) / 1000.0);
    }
    velora_bench::report_threads_and_memory(state, threads, q8_0 ? q8_model_path() : model_path());
}

// Greedy steps after the prompt. Argument: threads (0: every usable core).
void measure_decode_token(benchmark::State &state, bool q8_0) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    const int threads = velora_bench::threads_or_all(state.range(0));
    Prefill p(model(q8_0), threads);
    if (!p.ready()) return state.SkipWithError("model or session failed");
    llm::GreedyConfig cfg;
    cfg.eos = -1;
    cfg.budget = kSteps + 1;
    cfg.n_kv = 1024;
    cfg.kv_cap = 1024;
    cfg.backend = p.m->plan.primary;
    cfg.flash = true;
    cfg.step_caller = "bench step";
    cfg.run_caller = "bench";
    double per_token_ms = 0.0;
    int runs = 0;
    for (auto _ : state) {
        llm::PrefillOutcome pre;
        if (p.run(pre) != VELORA_OK) return state.SkipWithError("prefill failed");
        std::vector<int32_t> tokens{pre.first_token};
        llm::Stop stop;
        llm::GreedyStats st;
        const auto t1 = std::chrono::steady_clock::now();
        if (llm::run_greedy(*p.s, p.view, p.s->kv, cfg, tokens, stop, &st) != VELORA_OK)
            return state.SkipWithError("decode failed");
        per_token_ms += (ms_since(t1) - st.build_us / 1000.0) / std::max(st.steps, 1);
        ++runs;
    }
    state.counters["ms_per_token"] = per_token_ms / runs;
    velora_bench::report_threads_and_memory(state, threads, q8_0 ? q8_model_path() : model_path());
}

void BM_GranitePrefill200(benchmark::State &state) { measure_prefill(state, false); }
void BM_GraniteDecodeToken(benchmark::State &state) { measure_decode_token(state, false); }
// The same with the decoder's matrices stored Q8_0.
void BM_GranitePrefill200Q8(benchmark::State &state) { measure_prefill(state, true); }
void BM_GraniteDecodeTokenQ8(benchmark::State &state) { measure_decode_token(state, true); }

BENCHMARK(BM_GranitePrefill200)->Apply(velora_bench::over_threads_manual_time)->Iterations(3);

BENCHMARK(BM_GraniteDecodeToken)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

BENCHMARK(BM_GranitePrefill200Q8)->Apply(velora_bench::over_threads_manual_time)->Iterations(3);

BENCHMARK(BM_GraniteDecodeTokenQ8)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

} // namespace
