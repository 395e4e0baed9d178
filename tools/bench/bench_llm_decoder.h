// A causal-LM decoder of random F16 (or Q8_0) weights on the CPU backend for the audio-LLM benchmarks: the kit's
// decoder view (tied head or not, packed gate/up) at a given geometry, filled a slice at a time so that no host
// copy of a whole matrix counts in the peak.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_report.h"
#include "common/llm/audio_llm.h"
#include "common/llm/decoder.h"
#include "common/llm/greedy.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace velora_bench {

struct DecoderGeometry {
    int layers = 0, hidden = 0, intermediate = 0, heads = 0, kv_heads = 0, head_dim = 0, vocab = 0;
    int rope_positions = 0;
    bool qk_norm = true;                   // per-head query and key norms
    bool tied_head = true;                 // the output head is the token embedding
    ggml_type matrix_type = GGML_TYPE_F16; // F16 or Q8_0 (the same random values, quantized)
};

struct RandomDecoder {
    ggml_backend_t backend = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    velora::llm::DecoderView view;
    DecoderGeometry geometry;

    explicit RandomDecoder(const DecoderGeometry &g) : geometry(g) {
        backend = ggml_backend_cpu_init();
        ggml_init_params ip{static_cast<size_t>(g.layers * 16 + 8) * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(ip);
        std::vector<std::pair<ggml_tensor *, float>> fill;
        auto mat = [&](int din, int dout) {
            ggml_tensor *t = ggml_new_tensor_2d(ctx, g.matrix_type, din, dout);
            fill.push_back({t, 1.0f / std::sqrt(static_cast<float>(din))});
            return t;
        };
        auto norm = [&](int n) {
            ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
            fill.push_back({t, -1.0f});
            return t;
        };
        view.token_embd = view.output = mat(g.hidden, g.vocab);
        if (!g.tied_head) view.output = mat(g.hidden, g.vocab);
        view.output_norm = norm(g.hidden);
        for (int l = 0; l < g.layers; ++l) {
            velora::causal_lm::BlockView b;
            b.attn_norm = norm(g.hidden);
            b.ffn_norm = norm(g.hidden);
            b.wq = mat(g.hidden, g.heads * g.head_dim);
            b.wk = mat(g.hidden, g.kv_heads * g.head_dim);
            b.wv = mat(g.hidden, g.kv_heads * g.head_dim);
            b.wo = mat(g.heads * g.head_dim, g.hidden);
            if (g.qk_norm) {
                b.q_norm = norm(g.head_dim);
                b.k_norm = norm(g.head_dim);
            }
            b.gate_up = mat(g.hidden, 2 * g.intermediate);
            b.down = mat(g.intermediate, g.hidden);
            view.blocks.push_back(b);
        }
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        constexpr size_t k_slice = size_t{1} << 20;
        for (auto &f : fill) {
            if (f.first->type == GGML_TYPE_Q8_0) {
                fill_q8_0(f.first, f.second, rng, u);
                continue;
            }
            const size_t n = static_cast<size_t>(ggml_nelements(f.first));
            for (size_t at = 0; at < n; at += k_slice) {
                const size_t len = std::min(k_slice, n - at);
                if (f.first->type == GGML_TYPE_F32) {
                    std::vector<float> v(len);
                    for (float &x : v)
                        x = 1.0f + 0.1f * u(rng);
                    ggml_backend_tensor_set(f.first, v.data(), at * sizeof(float), len * sizeof(float));
                } else {
                    std::vector<ggml_fp16_t> v(len);
                    for (ggml_fp16_t &x : v)
                        x = ggml_fp32_to_fp16(f.second * u(rng));
                    ggml_backend_tensor_set(f.first, v.data(), at * sizeof(ggml_fp16_t), len * sizeof(ggml_fp16_t));
                }
            }
        }
        view.params.n_heads = g.heads;
        view.params.n_kv_heads = g.kv_heads;
        view.params.head_dim = g.head_dim;
        view.params.rope_n_ctx_orig = g.rope_positions;
        view.params.rms_eps = 1e-6f;
        view.params.rope_freq_base = 1000000.0f;
        view.hidden = g.hidden;
        view.vocab = g.vocab;
    }

    // Values scale * u(rng) in the order the F16 fill draws them, quantized to Q8_0 whole rows at a time.
    static void fill_q8_0(ggml_tensor *t, float scale, std::mt19937 &rng, std::uniform_real_distribution<float> &u) {
        const int64_t row = t->ne[0], rows = ggml_nrows(t);
        const int64_t step = std::max<int64_t>(1, (int64_t{1} << 20) / row);
        std::vector<float> v;
        std::vector<char> q;
        for (int64_t r0 = 0; r0 < rows; r0 += step) {
            const int64_t nr = std::min(step, rows - r0);
            v.resize(static_cast<size_t>(nr * row));
            for (float &x : v)
                x = scale * u(rng);
            q.resize(ggml_row_size(GGML_TYPE_Q8_0, row) * static_cast<size_t>(nr));
            ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, nr, row, nullptr);
            ggml_backend_tensor_set(t, q.data(), static_cast<size_t>(r0) * t->nb[1], q.size());
        }
    }
};

// A session over the decoder with `threads` threads and a fixed prompt of n tokens.
struct PrefillRun {
    PrefillRun(RandomDecoder &d, int threads, int n)
        : d(d), shape{d.geometry.head_dim, d.geometry.kv_heads, d.geometry.layers} {
        s.n_threads = threads;
        s.sched = ggml_backend_sched_new(&d.backend, nullptr, 1, 16384, false, true);
        ggml_backend_cpu_set_n_threads(d.backend, threads);
        prompt.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            prompt[static_cast<size_t>(i)] = (i * 7919) % d.geometry.vocab;
        sp.ids = prompt.data();
        sp.n_tokens = n;
        po.flash = true;
    }
    velora_status clear() { return s.prepare_cache(d.backend, 1024, shape, "bench"); }
    // An empty cache, then the prompt through it: 0 or a failing status.
    velora_status run(velora::llm::PrefillOutcome &out) {
        if (velora_status st = clear()) return st;
        return velora::llm::run_prefill(s, d.view, s.kv, sp, po, "bench", 64u << 20, out);
    }

    RandomDecoder &d;
    velora::llm::AudioLlmSession s;
    std::vector<int32_t> prompt;
    velora::llm::SplicedPrompt sp;
    velora::llm::PrefillOpts po;
    const velora::llm::KvShape shape;
};

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The prefill of an n-token prompt alone (the cache is cleared outside the timed span); range(0) is
// the thread count (0: every usable core).
inline void measure_prefill(benchmark::State &state, RandomDecoder &d, int n) {
    const int threads = threads_or_all(state.range(0));
    PrefillRun p(d, threads, n);
    velora::llm::PrefillOutcome pre;
    if (p.run(pre) != VELORA_OK) return state.SkipWithError("prefill failed"); // untimed warm-up
    for (auto _ : state) {
        if (p.clear() != VELORA_OK) return state.SkipWithError("cache");
        const auto t0 = std::chrono::steady_clock::now();
        if (velora::llm::run_prefill(p.s, d.view, p.s.kv, p.sp, p.po, "bench", 64u << 20, pre) != VELORA_OK)
            return state.SkipWithError("prefill failed");
        state.SetIterationTime(ms_since(t0) / 1000.0);
    }
    report_threads_and_memory(state, threads);
}

// The prefill, then `steps` greedy steps through the reusable step graph: counters ms_per_token (graph
// building left out) and prefill_ms; range(0) is the thread count.
inline void measure_decode_token(benchmark::State &state, RandomDecoder &d, int n, int steps) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    const int threads = threads_or_all(state.range(0));
    PrefillRun p(d, threads, n);
    velora::llm::GreedyConfig g;
    g.budget = steps + 1;
    g.n_kv = 1024;
    g.kv_cap = 1024;
    g.backend = d.backend;
    g.flash = true;
    g.step_caller = "bench step";
    g.run_caller = "bench";
    double per_token_ms = 0.0, prefill_ms = 0.0;
    int runs = 0;
    for (auto _ : state) {
        velora::llm::PrefillOutcome pre;
        const auto t0 = std::chrono::steady_clock::now();
        if (p.run(pre) != VELORA_OK) return state.SkipWithError("prefill failed");
        prefill_ms += ms_since(t0);
        std::vector<int32_t> tokens{pre.first_token};
        velora::llm::Stop stop;
        velora::llm::GreedyStats st;
        const auto t1 = std::chrono::steady_clock::now();
        if (velora::llm::run_greedy(p.s, d.view, p.s.kv, g, tokens, stop, &st) != VELORA_OK)
            return state.SkipWithError("decode failed");
        per_token_ms += (ms_since(t1) - st.build_us / 1000.0) / std::max(st.steps, 1);
        ++runs;
    }
    state.counters["ms_per_token"] = per_token_ms / std::max(runs, 1);
    state.counters["prefill_ms"] = prefill_ms / std::max(runs, 1);
    report_threads_and_memory(state, threads);
}

// The decoder cases of a family's benchmark over random decoders at one geometry, each made at its first
// use: BM_<family>Prefill200 (when `with_prefill`; the prefill alone, three iterations) and
// BM_<family>DecodeToken (one run), then the same two with a Q8 suffix over the same values quantized to
// Q8_0. Each case takes its thread counts from over_threads_*. Returns true, for a namespace-scope static.
inline bool register_decoder_cases(const std::string &family, DecoderGeometry geometry, int prompt, int steps,
                                   bool with_prefill) {
    struct Lazy {
        DecoderGeometry geometry;
        std::unique_ptr<RandomDecoder> made;
        RandomDecoder &get() {
            if (!made) made = std::make_unique<RandomDecoder>(geometry);
            return *made;
        }
    };
    for (const ggml_type matrices : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        geometry.matrix_type = matrices;
        auto decoder = std::make_shared<Lazy>(Lazy{geometry, nullptr});
        const std::string suffix = matrices == GGML_TYPE_Q8_0 ? "Q8" : "";
        if (with_prefill)
            benchmark::RegisterBenchmark(
                ("BM_" + family + "Prefill200" + suffix).c_str(),
                [decoder, prompt](benchmark::State &state) { measure_prefill(state, decoder->get(), prompt); })
                ->Apply(over_threads_manual_time)
                ->Iterations(3);
        benchmark::RegisterBenchmark(("BM_" + family + "DecodeToken" + suffix).c_str(),
                                     [decoder, prompt, steps](benchmark::State &state) {
                                         measure_decode_token(state, decoder->get(), prompt, steps);
                                     })
            ->Apply(over_threads_real_time)
            ->Iterations(1);
    }
    return true;
}

} // namespace velora_bench
