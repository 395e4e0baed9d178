#include "common/nn/tanh_op.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/nn/fast_exp.h"

namespace velora {
namespace ops {
namespace {

// tanh of one value, as tanh_rows computes it.
inline float tanh_value(float v) {
    const float a = std::fabs(v);
    // The Maclaurin series through x^19 (its remainder below 1e-9 relative at 0.55).
    const float s = v * v;
    float p = -2.39129114e-4f;
    p = std::fma(p, s, 5.90027440e-4f);
    p = std::fma(p, s, -1.45583439e-3f);
    p = std::fma(p, s, 3.59212804e-3f);
    p = std::fma(p, s, -8.86323553e-3f);
    p = std::fma(p, s, 2.18694885e-2f);
    p = std::fma(p, s, -5.39682540e-2f);
    p = std::fma(p, s, 1.33333333e-1f);
    p = std::fma(p, s, -3.33333333e-1f);
    const float series = std::fma(p * s, v, v);
    // e <= e^-1.1 above the series' range, so 1 - e keeps its precision; past 9.1, e rounds 1 - e to 1.
    const float e = exp_nonpositive(-2.0f * a);
    const float far = std::copysign((1.0f - e) / (1.0f + e), v);
    // Selected by masks, as in the exponential, so that the loop vectorises; NaN takes the series.
    const uint32_t near = 0u - static_cast<uint32_t>(!(a >= 0.55f));
    uint32_t series_bits, far_bits;
    std::memcpy(&series_bits, &series, sizeof series_bits);
    std::memcpy(&far_bits, &far, sizeof far_bits);
    const uint32_t bits = (series_bits & near) | (far_bits & ~near);
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return std::copysign(out, v); // -0 stays -0
}

void tanh_custom(ggml_tensor *dst, const ggml_tensor *a, int ith, int nth, void *) {
    const int64_t n = ggml_nelements(a);
    const int64_t per = (n + nth - 1) / nth;
    const int64_t begin = std::min(n, per * ith), end = std::min(n, begin + per);
    if (begin < end)
        tanh_rows(static_cast<const float *>(a->data) + begin, static_cast<float *>(dst->data) + begin, end - begin);
}

} // namespace

void tanh_rows(const float *x, float *y, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        y[i] = tanh_value(x[i]);
}

ggml_tensor *tanh_f32(ggml_context *ctx, ggml_tensor *x, bool host) {
    if (!host || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_tanh(ctx, x);
    return ggml_map_custom1_inplace(ctx, x, tanh_custom, GGML_N_TASKS_MAX, nullptr);
}

} // namespace ops
} // namespace velora
