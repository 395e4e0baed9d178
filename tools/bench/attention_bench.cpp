// One thread's blocked attention at the encoders' shapes: softmax(q k^T / sqrt d) v over all keys,
// F32 q, k and v, no mask, through the attention operation of the CPU backend. Reports GFLOP/s
// (the two products).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "common/nn/attention.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

void fill(ggml_tensor *t, std::mt19937 &rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    float *p = static_cast<float *>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i)
        p[i] = n(rng);
}

// Args: head width, tokens, heads.
void BM_Attention(benchmark::State &state) {
    const int64_t d = state.range(0), n = state.range(1), heads = state.range(2);
    ggml_init_params params{static_cast<size_t>(4 * d * n * heads * 4 * sizeof(float)) + (64u << 20), nullptr, false};
    ggml_context *ctx = ggml_init(params);
    ggml_tensor *q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, n, heads);
    ggml_tensor *k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, n, heads);
    ggml_tensor *v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, n, heads);
    std::mt19937 rng(3);
    for (ggml_tensor *t : {q, k, v})
        fill(t, rng);
    velora::ops::AttentionParams p = velora::ops::attention_params(d, nullptr, true, true, "bench");
    ggml_tensor *out = velora::ops::attention(ctx, q, k, v, p);
    ggml_cgraph *graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    for (auto _ : state)
        ggml_graph_compute_with_ctx(ctx, graph, 1);
    state.counters["GFLOP/s"] =
        benchmark::Counter(4.0 * static_cast<double>(n * n * d * heads), benchmark::Counter::kIsIterationInvariantRate,
                           benchmark::Counter::kIs1000);
    ggml_free(ctx);
}

// moonshine tiny's encoder (36-wide heads, 60 s), qwen3_asr's (64-wide heads, one 100-frame chunk
// window is not full attention: 780 tokens of 60 s), whisper's (64, 1500 frames).
BENCHMARK(BM_Attention)
    ->Args({36, 2498, 8})
    ->Args({64, 780, 14})
    ->Args({64, 1500, 6})
    ->ArgNames({"d", "T", "heads"})
    ->Unit(benchmark::kMillisecond);

} // namespace
