#include "common/nn/gelu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// GELU of one value, as gelu_erf_rows computes it.
inline float gelu_value(float v) {
    const float inv_sqrt2 = 0.707106781186547524f;
    // (x / sqrt 2)^2 = x^2 / 2 as an exact pair: the halving is exact.
    const float sq = v * v;
    const float sq_lo = std::fma(v, v, -sq);
    const float half_erfc = 0.5f * erfc_nonnegative(std::fabs(v) * inv_sqrt2, 0.5f * sq, 0.5f * sq_lo);
    // x (1 - erfc/2) for x >= 0 and x erfc/2 below: 0.5 x (1 + erf) without the cancellation.
    const float positive = static_cast<float>(v >= 0.0f);
    return v * std::fma(positive, 1.0f - 2.0f * half_erfc, half_erfc);
}

// Channels innermost: rows of one value per channel, blocks of rows split over the threads.
void bias_gelu_channel_rows(float *y, const float *b, int64_t channels, int64_t rows, int ith, int nth) {
    const int64_t per = (rows + nth - 1) / nth;
    const int64_t begin = std::min(rows, per * ith), end = std::min(rows, begin + per);
    for (int64_t r = begin; r < end; ++r) {
        float *row = y + r * channels;
        for (int64_t c = 0; c < channels; ++c)
            row[c] = gelu_value(row[c] + b[c]);
    }
}

// dst over x. Planes of the values before the channel dimension, split over the threads.
void bias_gelu_custom(ggml_tensor *dst, const ggml_tensor *, const ggml_tensor *bias, int ith, int nth,
                      void *userdata) {
    const int channel_dim = static_cast<int>(reinterpret_cast<intptr_t>(userdata));
    int64_t plane = 1;
    for (int d = 0; d < channel_dim; ++d)
        plane *= dst->ne[d];
    const int64_t channels = dst->ne[channel_dim], planes = ggml_nelements(dst) / plane;
    const float *b = static_cast<const float *>(bias->data);
    float *y = static_cast<float *>(dst->data);
    if (plane == 1) {
        bias_gelu_channel_rows(y, b, channels, planes / channels, ith, nth);
        return;
    }
    for (int64_t p = ith; p < planes; p += nth) {
        const float add = b[p % channels];
        float *row = y + p * plane;
        for (int64_t i = 0; i < plane; ++i)
            row[i] = gelu_value(row[i] + add);
    }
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
    for (int64_t i = 0; i < n; ++i)
        y[i] = gelu_value(x[i]);
}

ggml_tensor *gelu_erf(ggml_context *ctx, ggml_tensor *x, bool host) {
    if (!host || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_gelu_erf(ctx, x);
    return ggml_map_custom1_inplace(ctx, x, gelu_custom, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor *bias_gelu_erf(ggml_context *ctx, ggml_tensor *x, ggml_tensor *bias, int channel_dim, bool host) {
    const bool fits = host && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && bias->type == GGML_TYPE_F32 &&
                      ggml_is_contiguous(bias) && channel_dim >= 0 && channel_dim < GGML_MAX_DIMS &&
                      ggml_nelements(bias) == x->ne[channel_dim];
    if (!fits) {
        int64_t shape[GGML_MAX_DIMS] = {1, 1, 1, 1};
        shape[channel_dim] = ggml_nelements(bias);
        return gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, shape[0], shape[1], shape[2], shape[3])),
                        host);
    }
    return ggml_map_custom2_inplace(ctx, x, bias, bias_gelu_custom, GGML_N_TASKS_MAX,
                                    reinterpret_cast<void *>(static_cast<intptr_t>(channel_dim)));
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
