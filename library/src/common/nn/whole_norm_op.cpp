#include "common/nn/whole_norm_op.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velora {
namespace ops {
namespace {

// Parts of x whose sum and sum of squares the first pass writes, in doubles (two per part).
constexpr int64_t k_parts = 64;

void part_range(int64_t n, int64_t part, int64_t &begin, int64_t &end) {
    const int64_t per = (n + k_parts - 1) / k_parts;
    begin = std::min(n, part * per);
    end = std::min(n, begin + per);
}

// dst: k_parts x (sum, sum of squares) of src[0]'s values less its first value, as doubles. The
// shift keeps a variance that is small against the mean from cancelling: all values, the first
// among them, then lie near the mean.
void sums_custom(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *x = dst->src[0];
    const float *v = static_cast<const float *>(x->data);
    const int64_t n = ggml_nelements(x);
    const float shift = v[0];
    double *sums = static_cast<double *>(dst->data);
    for (int64_t p = ith; p < k_parts; p += nth) {
        int64_t begin, end;
        part_range(n, p, begin, end);
        // Blocks of 256 summed in single precision, the blocks in double.
        double s = 0.0, s2 = 0.0;
        for (int64_t b = begin; b < end; b += 256) {
            const int64_t e = std::min(end, b + 256);
            float bs = 0.0f, bs2 = 0.0f;
            for (int64_t i = b; i < e; ++i) {
                const float d = v[i] - shift;
                bs += d;
                bs2 = std::fma(d, d, bs2);
            }
            s += bs;
            s2 += bs2;
        }
        sums[2 * p] = s;
        sums[2 * p + 1] = s2;
    }
}

// dst = (src[0] - mean) * rstd * src[2] + src[3], mean and variance from src[1]'s parts.
void normalise_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    const ggml_tensor *x = dst->src[0];
    float eps;
    std::memcpy(&eps, &userdata, sizeof eps);
    const double *sums = static_cast<const double *>(dst->src[1]->data);
    const int64_t n = ggml_nelements(x), channels = x->ne[0], rows = n / channels;
    double s = 0.0, s2 = 0.0;
    for (int64_t p = 0; p < k_parts; ++p) {
        s += sums[2 * p];
        s2 += sums[2 * p + 1];
    }
    const double offset = s / static_cast<double>(n);
    const double variance = std::max(0.0, s2 / static_cast<double>(n) - offset * offset);
    const float *in = static_cast<const float *>(x->data);
    const float rstd = 1.0f / std::sqrt(static_cast<float>(variance) + eps);
    // x - mean as (x - first value) - offset: the first difference exact for values near the mean.
    const float shift = in[0], off = static_cast<float>(offset);
    const float *w = static_cast<const float *>(dst->src[2]->data);
    const float *b = static_cast<const float *>(dst->src[3]->data);
    float *out = static_cast<float *>(dst->data);
    const int64_t per = (rows + nth - 1) / nth;
    const int64_t r0 = std::min(rows, per * ith), r1 = std::min(rows, r0 + per);
    for (int64_t r = r0; r < r1; ++r) {
        const float *xr = in + r * channels;
        float *yr = out + r * channels;
        for (int64_t c = 0; c < channels; ++c)
            yr[c] = std::fma(((xr[c] - shift) - off) * rstd, w[c], b[c]);
    }
}

bool fits(const ggml_tensor *x, const ggml_tensor *w, const ggml_tensor *b) {
    for (const ggml_tensor *t : {x, w, b})
        if (t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t)) return false;
    return ggml_nelements(w) == x->ne[0] && ggml_nelements(b) == x->ne[0];
}

} // namespace

ggml_tensor *whole_norm_affine(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps,
                               bool host) {
    if (!host || !fits(x, w, b)) {
        ggml_tensor *c = ggml_is_contiguous(x) ? x : ggml_cont(ctx, x);
        ggml_tensor *n = ggml_group_norm(ctx, ggml_reshape_4d(ctx, c, c->ne[0], ggml_nrows(c), 1, 1), 1, eps);
        return ggml_add(ctx, ggml_mul(ctx, ggml_reshape(ctx, n, c), w), b);
    }
    ggml_tensor *sums_args[1] = {x};
    // Two doubles a part, held in a tensor of floats.
    ggml_tensor *sums =
        ggml_custom_4d(ctx, GGML_TYPE_F32, 4 * k_parts, 1, 1, 1, sums_args, 1, sums_custom, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor *args[4] = {x, sums, w, b};
    void *userdata = nullptr;
    static_assert(sizeof eps <= sizeof userdata, "epsilon travels in the user-data pointer");
    std::memcpy(&userdata, &eps, sizeof eps);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 4, normalise_custom,
                          GGML_N_TASKS_MAX, userdata);
}

} // namespace ops
} // namespace velora
