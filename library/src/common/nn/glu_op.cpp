#include "common/nn/glu_op.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/nn/block_grid.h"
#include "common/nn/fast_exp.h"

namespace velora {
namespace ops {

namespace {

// dst [T, D, B] from src[0] h [2 D, T, B].
void glu_transposed_custom(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *h = dst->src[0];
    const int64_t two_d = h->ne[0], d = two_d / 2, t = h->ne[1];
    const float *in = static_cast<const float *>(h->data);
    float *out = static_cast<float *>(dst->data);
    for_each_grid_block(d, t, h->ne[2] * h->ne[3], ith, nth,
                        [&](int64_t b, int64_t c0, int64_t c1, int64_t t0, int64_t t1) {
                            const float *src = in + b * two_d * t;
                            float *y = out + b * d * t;
                            for (int64_t c = c0; c < c1; ++c)
                                for (int64_t j = t0; j < t1; ++j)
                                    y[c * t + j] = src[j * two_d + c] * sigmoid(src[j * two_d + d + c]);
                        });
}

} // namespace

float sigmoid(float x) {
    const float e = exp_nonpositive(-std::fabs(x));
    const float r = 1.0f / (1.0f + e);
    return x >= 0.0f ? r : e * r;
}

ggml_tensor *glu_transposed(ggml_context *ctx, ggml_tensor *h, bool host) {
    if (!host || h->type != GGML_TYPE_F32 || !ggml_is_contiguous(h) || h->ne[0] % 2 != 0 || h->ne[3] != 1)
        return nullptr;
    ggml_tensor *args[1] = {h};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[1], h->ne[0] / 2, h->ne[2], 1, args, 1, glu_transposed_custom,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor *glu_transposed_rows(ggml_context *ctx, ggml_tensor *x, int64_t rows, bool host,
                                 const std::function<ggml_tensor *(ggml_tensor *)> &expand) {
    const int64_t t = x->ne[1];
    if (!host || rows < 1 || t <= rows || x->ne[2] != 1 || x->ne[3] != 1) return nullptr;
    ggml_tensor *out = nullptr;
    for (int64_t r0 = 0; r0 < t; r0 += rows) {
        const int64_t n = std::min(rows, t - r0);
        ggml_tensor *block = ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(r0) * x->nb[1]);
        ggml_tensor *gated = glu_transposed(ctx, expand(block), host); // [n, D, 1]
        if (gated == nullptr) return nullptr;
        // The first block padded to every frame makes the result a node of its own, made when needed.
        if (out == nullptr)
            out = ggml_pad(ctx, gated, static_cast<int>(t - n), 0, 0, 0);
        else
            out = ggml_acc_inplace(ctx, out, gated, out->nb[1], out->nb[2], out->nb[3],
                                   static_cast<size_t>(r0) * sizeof(float));
    }
    return out;
}

} // namespace ops
} // namespace velora
