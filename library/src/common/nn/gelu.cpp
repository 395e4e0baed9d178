#include "common/nn/gelu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/nn/fast_exp.h"
#include "ggml-backend.h"

namespace velora {
namespace ops {

namespace {

// erfc(u) for u >= 0 as q e^(-u^2 + P(q)), q = 1/(1 + u/2) (the Chebyshev fit of Numerical Recipes'
// erfcc, relative error below 1.2e-7); u^2 is given as hi + lo, so that the exponent keeps its
// precision for large u.
inline float erfc_nonnegative(float u, float u2_hi, float u2_lo) {
    const float q = 1.0f / std::fma(0.5f, u, 1.0f);
    float p = 0.17087277f;
    p = std::fma(p, q, -0.82215223f);
    p = std::fma(p, q, 1.48851587f);
    p = std::fma(p, q, -1.13520398f);
    p = std::fma(p, q, 0.27886807f);
    p = std::fma(p, q, -0.18628806f);
    p = std::fma(p, q, 0.09678418f);
    p = std::fma(p, q, 0.37409196f);
    p = std::fma(p, q, 1.00002368f);
    p = std::fma(p, q, -1.26551223f);
    return q * exp_nonpositive((p - u2_hi) - u2_lo);
}

void gelu_custom(ggml_tensor *dst, const ggml_tensor *a, int ith, int nth, void *) {
    const int64_t n = ggml_nelements(a);
    const int64_t per = (n + nth - 1) / nth;
    const int64_t begin = std::min(n, per * ith), end = std::min(n, begin + per);
    if (begin < end)
        gelu_erf_rows(static_cast<const float *>(a->data) + begin, static_cast<float *>(dst->data) + begin,
                      end - begin);
}

} // namespace

void gelu_erf_rows(const float *x, float *y, int64_t n) {
    const float inv_sqrt2 = 0.707106781186547524f;
    for (int64_t i = 0; i < n; ++i) {
        const float v = x[i];
        // (x / sqrt 2)^2 = x^2 / 2 as an exact pair: the halving is exact.
        const float sq = v * v;
        const float sq_lo = std::fma(v, v, -sq);
        const float half_erfc = 0.5f * erfc_nonnegative(std::fabs(v) * inv_sqrt2, 0.5f * sq, 0.5f * sq_lo);
        // x (1 - erfc/2) for x >= 0 and x erfc/2 below: 0.5 x (1 + erf) without the cancellation.
        const float positive = static_cast<float>(v >= 0.0f);
        y[i] = v * std::fma(positive, 1.0f - 2.0f * half_erfc, half_erfc);
    }
}

ggml_tensor *gelu_erf(ggml_context *ctx, ggml_tensor *x, bool host) {
    if (!host || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_gelu_erf(ctx, x);
    return ggml_map_custom1_inplace(ctx, x, gelu_custom, GGML_N_TASKS_MAX, nullptr);
}

bool on_host(const ggml_tensor *weight) {
    if (weight == nullptr || weight->buffer == nullptr) return false;
    ggml_backend_buffer_type_t type = ggml_backend_buffer_get_type(weight->buffer);
    ggml_backend_dev_t dev = ggml_backend_buft_get_device(type);
    // The CPU buffer types (plain and memory-mapped) name no device.
    return dev == nullptr ? ggml_backend_buft_is_host(type)
                          : ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

} // namespace ops
} // namespace velora
