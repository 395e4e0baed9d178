// One thread's share of the sgemm operation, out (M x N) = x (M x K) · w^T, at the products' shapes
// in the encoders and the prefill: the platform's BLAS (F32 weights as they are; F16 weights widened
// panel by panel first, as the operation did before its own kernel) against the packed AVX-512
// kernel with F32 and F16 weights, and the integer kernel with Q8_0 weights (x quantized inside it).
// Reports GFLOP/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "common/nn/q8_kernel.h"
#include "common/nn/sgemm_kernel.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "platform/blas.h"

namespace {

struct Operands {
    std::vector<float> x, w, out, panel;
    std::vector<ggml_fp16_t> w16;
};

Operands make_operands(int64_t m, int64_t n, int64_t k) {
    Operands o;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    o.x.resize(static_cast<size_t>(m * k));
    o.w.resize(static_cast<size_t>(n * k));
    for (float &v : o.x)
        v = u(rng);
    for (float &v : o.w)
        v = u(rng);
    o.w16.resize(o.w.size());
    ggml_cpu_fp32_to_fp16(o.w.data(), o.w16.data(), static_cast<int64_t>(o.w.size()));
    o.out.resize(static_cast<size_t>(m * n));
    o.panel.resize(static_cast<size_t>(256 * n));
    return o;
}

void report(benchmark::State &state, int64_t m, int64_t n, int64_t k) {
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * static_cast<double>(m * n * k), benchmark::Counter::kIsIterationInvariantRate,
                           benchmark::Counter::kIs1000);
}

// Args: M, N, K, F16 weights (0/1).
void BM_Blas(benchmark::State &state) {
    const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    const bool f16 = state.range(3) != 0;
    Operands o = make_operands(m, n, k);
    for (auto _ : state) {
        if (!f16) {
            velora::platform::sgemm_a_bt(static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), o.x.data(),
                                         static_cast<int>(k), o.w.data(), static_cast<int>(k), o.out.data(),
                                         static_cast<int>(n));
        } else {
            for (int64_t k0 = 0; k0 < k; k0 += 256) {
                const int64_t nk = std::min<int64_t>(256, k - k0);
                for (int64_t c = 0; c < n; ++c)
                    ggml_cpu_fp16_to_fp32(o.w16.data() + c * k + k0, o.panel.data() + c * nk, nk);
                velora::platform::sgemm_a_bt(static_cast<int>(m), static_cast<int>(n), static_cast<int>(nk),
                                             o.x.data() + k0, static_cast<int>(k), o.panel.data(), static_cast<int>(nk),
                                             o.out.data(), static_cast<int>(n), 1.0f, k0 == 0 ? 0.0f : 1.0f);
            }
        }
        benchmark::DoNotOptimize(o.out.data());
    }
    report(state, m, n, k);
}

void BM_Packed(benchmark::State &state) {
    const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    const bool f16 = state.range(3) != 0;
    if (!velora::ops::packed_sgemm_available()) {
        state.SkipWithError("no AVX-512 on this CPU");
        return;
    }
    Operands o = make_operands(m, n, k);
    const velora::ops::WeightColumns w{f16 ? reinterpret_cast<const char *>(o.w16.data())
                                           : reinterpret_cast<const char *>(o.w.data()),
                                       static_cast<size_t>(k) * (f16 ? sizeof(ggml_fp16_t) : sizeof(float)), 1, f16};
    for (auto _ : state) {
        velora::ops::packed_sgemm(o.x.data(), k, 0, w, o.out.data(), n, m, n, k, false);
        benchmark::DoNotOptimize(o.out.data());
    }
    report(state, m, n, k);
}

// The same weights quantized to Q8_0.
void BM_PackedQ8(benchmark::State &state) {
    const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    if (!velora::ops::q8_sgemm_available()) {
        state.SkipWithError("no AVX-512 VNNI on this CPU");
        return;
    }
    Operands o = make_operands(m, n, k);
    const size_t row = ggml_row_size(GGML_TYPE_Q8_0, k);
    std::vector<char> q(row * static_cast<size_t>(n));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, o.w.data(), q.data(), 0, n, k, nullptr);
    for (auto _ : state) {
        velora::ops::q8_sgemm(o.x.data(), k, q.data(), row, o.out.data(), n, m, n, k, false);
        benchmark::DoNotOptimize(o.out.data());
    }
    report(state, m, n, k);
}

// The profile's large products: parakeet's and whisper's encoder (d 512, feed-forward 2048, 750 and
// 1500 frames), cohere's and canary's (d 1024, feed-forward 4096), the LLM prefill (d 1024, gate/up
// 2 x 3072, 256 prompt rows), a thread's share at four threads, and the smallest row count.
constexpr int64_t k_shapes[][3] = {{750, 2048, 512},  {750, 512, 2048},  {1500, 512, 512},  {1500, 2048, 512},
                                   {750, 4096, 1024}, {750, 1024, 4096}, {256, 6144, 1024}, {256, 1024, 3072},
                                   {188, 512, 2048},  {64, 1024, 1024}};

void shapes(benchmark::internal::Benchmark *b) {
    for (const auto &s : k_shapes)
        for (int f16 = 0; f16 <= 1; ++f16)
            b->Args({s[0], s[1], s[2], f16});
    b->ArgNames({"M", "N", "K", "f16"})->Unit(benchmark::kMillisecond);
}

void q8_shapes(benchmark::internal::Benchmark *b) {
    for (const auto &s : k_shapes)
        b->Args({s[0], s[1], s[2]});
    b->ArgNames({"M", "N", "K"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Blas)->Apply(shapes);
BENCHMARK(BM_Packed)->Apply(shapes);
BENCHMARK(BM_PackedQ8)->Apply(q8_shapes);

} // namespace
