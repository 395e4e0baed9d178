// granite_speech's language model at the 2B-class widths (hidden 2048, 32 query and 8 key/value heads
// of 64, intermediate 8192, 100352 pieces, tied head, the four Granite multipliers; random F16
// matrices) behind a one-layer encoder, on one thread and on every core the process may use
// (VELORA_BENCH_THREADS sets other counts), with the resident memory: a 200-token prompt prefilled
// into an empty cache (timed alone), then greedy steps through the reusable step graph (the counter
// is the cost of one decoded token). 10 of the published 40 layers, so that both sides fit beside other
// work on a shared machine (the per-token cost grows with the layer count; the head does not).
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

g::GraniteModel &model() {
    static velora_model *m = velora_bench::load_model(model_path(), "granite_speech");
    return *static_cast<g::GraniteModel *>(m);
}

// A session of the model with `threads` threads and the fixed prompt.
struct Prefill {
    explicit Prefill(int threads) {
        velora_session_params sp;
        velora_session_params_init(&sp);
        sp.n_threads = threads;
        velora_session *out = nullptr;
        if (g::init_context(&model(), &sp, &out) == VELORA_OK) s.reset(static_cast<g::GraniteSession *>(out));
        prompt.resize(kPrompt);
        for (int i = 0; i < kPrompt; ++i)
            prompt[static_cast<size_t>(i)] = (i * 7919) % model().hparams.dec_vocab_size;
        spliced.ids = prompt.data();
        spliced.n_tokens = kPrompt;
        opts.flash = true;
        view = g::decoder_view(model().weights, model().hparams);
    }
    bool ready() { return s && velora::graph_exec::ensure_scheduler(*s, model().plan, "granite"); }
    velora_status run(llm::PrefillOutcome &out) {
        const g::GraniteHParams &hp = model().hparams;
        if (velora_status st = s->prepare_cache(model().plan.primary, 1024,
                                                {hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers}, "bench"))
            return st;
        return llm::run_prefill(*s, view, s->kv, spliced, opts, "bench", 64u << 20, out);
    }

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
void BM_GranitePrefill200(benchmark::State &state) {
    const int threads = velora_bench::threads_or_all(state.range(0));
    Prefill p(threads);
    if (!p.ready()) return state.SkipWithError("model or session failed");
    llm::PrefillOutcome pre;
    if (p.run(pre) != VELORA_OK) return state.SkipWithError("prefill failed"); // untimed warm-up
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (p.run(pre) != VELORA_OK) return state.SkipWithError("prefill failed");
        state.SetIterationTime(ms_since(t0) / 1000.0);
    }
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

// Greedy steps after the prompt. Argument: threads (0: every usable core).
void BM_GraniteDecodeToken(benchmark::State &state) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    const int threads = velora_bench::threads_or_all(state.range(0));
    Prefill p(threads);
    if (!p.ready()) return state.SkipWithError("model or session failed");
    llm::GreedyConfig cfg;
    cfg.eos = -1;
    cfg.budget = kSteps + 1;
    cfg.n_kv = 1024;
    cfg.kv_cap = 1024;
    cfg.backend = model().plan.primary;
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
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_GranitePrefill200)->Apply(velora_bench::over_threads_manual_time)->Iterations(3);

BENCHMARK(BM_GraniteDecodeToken)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

} // namespace
