// The audio-LLM decoder kit at the 0.6B-class geometry of qwen3_asr (28 layers, hidden 1024, 16 query
// and 8 key/value heads of 128, intermediate 3072, 151936 pieces, tied head, F16 matrices, random
// weights): a 200-token prompt prefilled, then greedy steps through the reusable step graph with the
// argmax on the device; the counter is the cost of one decoded token, on one thread and on every core
// the process may use, beside the prefill time and the resident memory.
#include <benchmark/benchmark.h>

#include "bench_report.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/llm/audio_llm.h"
#include "common/llm/decoder.h"
#include "common/llm/greedy.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

namespace lm = velora::causal_lm;
namespace llm = velora::llm;

constexpr int kLayers = 28, kHidden = 1024, kInter = 3072, kHeads = 16, kKvHeads = 8, kHeadDim = 128;
constexpr int kVocab = 151936, kPrompt = 200, kSteps = 32;

// Random F16 weights of the decoder on the CPU backend, made once.
struct Decoder {
    ggml_backend_t backend = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    llm::DecoderView view;

    Decoder() {
        backend = ggml_backend_cpu_init();
        ggml_init_params ip{static_cast<size_t>(kLayers * 16 + 8) * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(ip);
        std::vector<std::pair<ggml_tensor *, float>> fill;
        auto mat = [&](int din, int dout) {
            ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, din, dout);
            fill.push_back({t, 1.0f / std::sqrt(static_cast<float>(din))});
            return t;
        };
        auto norm = [&](int n) {
            ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
            fill.push_back({t, -1.0f});
            return t;
        };
        view.token_embd = view.output = mat(kHidden, kVocab);
        view.output_norm = norm(kHidden);
        for (int l = 0; l < kLayers; ++l) {
            lm::BlockView b;
            b.attn_norm = norm(kHidden);
            b.ffn_norm = norm(kHidden);
            b.wq = mat(kHidden, kHeads * kHeadDim);
            b.wk = mat(kHidden, kKvHeads * kHeadDim);
            b.wv = mat(kHidden, kKvHeads * kHeadDim);
            b.wo = mat(kHeads * kHeadDim, kHidden);
            b.q_norm = norm(kHeadDim);
            b.k_norm = norm(kHeadDim);
            b.gate_up = mat(kHidden, 2 * kInter);
            b.down = mat(kInter, kHidden);
            view.blocks.push_back(b);
        }
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (auto &f : fill) {
            const size_t n = static_cast<size_t>(ggml_nelements(f.first));
            if (f.first->type == GGML_TYPE_F32) {
                std::vector<float> v(n);
                for (float &x : v)
                    x = 1.0f + 0.1f * u(rng);
                ggml_backend_tensor_set(f.first, v.data(), 0, n * sizeof(float));
            } else {
                std::vector<ggml_fp16_t> v(n);
                for (ggml_fp16_t &x : v)
                    x = ggml_fp32_to_fp16(f.second * u(rng));
                ggml_backend_tensor_set(f.first, v.data(), 0, n * sizeof(ggml_fp16_t));
            }
        }
        view.params.n_heads = kHeads;
        view.params.n_kv_heads = kKvHeads;
        view.params.head_dim = kHeadDim;
        view.params.rope_n_ctx_orig = 65536;
        view.params.rms_eps = 1e-6f;
        view.params.rope_freq_base = 1000000.0f;
        view.hidden = kHidden;
        view.vocab = kVocab;
    }
};

Decoder &decoder() {
    static Decoder d;
    return d;
}

// Argument: threads (0: every usable core).
void BM_Qwen3AsrDecodeToken(benchmark::State &state) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    Decoder &d = decoder();
    const int threads = velora_bench::threads_or_all(state.range(0));
    llm::AudioLlmSession s;
    s.n_threads = threads;
    s.sched = ggml_backend_sched_new(&d.backend, nullptr, 1, 16384, false, true);
    ggml_backend_cpu_set_n_threads(d.backend, threads);
    std::vector<int32_t> prompt(kPrompt);
    for (int i = 0; i < kPrompt; ++i)
        prompt[static_cast<size_t>(i)] = (i * 7919) % kVocab;
    llm::SplicedPrompt sp;
    sp.ids = prompt.data();
    sp.n_tokens = kPrompt;
    llm::PrefillOpts po;
    po.flash = true;
    llm::GreedyConfig g;
    g.budget = kSteps + 1;
    g.n_kv = 1024;
    g.kv_cap = 1024;
    g.backend = d.backend;
    g.flash = true;
    g.step_caller = "bench step";
    g.run_caller = "bench";
    const llm::KvShape shape{kHeadDim, kKvHeads, kLayers};
    double per_token_ms = 0.0, prefill_ms = 0.0;
    int runs = 0;
    for (auto _ : state) {
        if (s.prepare_cache(d.backend, 1024, shape, "bench") != VELORA_OK) return state.SkipWithError("cache");
        llm::PrefillOutcome pre;
        const auto t0 = std::chrono::steady_clock::now();
        if (llm::run_prefill(s, d.view, s.kv, sp, po, "bench", 64u << 20, pre) != VELORA_OK)
            return state.SkipWithError("prefill failed");
        prefill_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::vector<int32_t> tokens{pre.first_token};
        llm::Stop stop;
        llm::GreedyStats st;
        const auto t1 = std::chrono::steady_clock::now();
        if (llm::run_greedy(s, d.view, s.kv, g, tokens, stop, &st) != VELORA_OK)
            return state.SkipWithError("decode failed");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
        per_token_ms += (ms - st.build_us / 1000.0) / std::max(st.steps, 1);
        ++runs;
    }
    state.counters["ms_per_token"] = per_token_ms / runs;
    state.counters["prefill_ms"] = prefill_ms / runs;
    velora_bench::report_threads_and_memory(state, threads);
}

BENCHMARK(BM_Qwen3AsrDecodeToken)
    ->ArgNames({"threads"})
    ->Args({1})
    ->Args({0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
