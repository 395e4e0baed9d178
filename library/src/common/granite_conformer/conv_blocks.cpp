/*
 * Builds the convolution module as a chain of graph nodes, one slice of gated channels per loop
 * pass. Shapes and placement are checked before the first node, then each slice runs expansion,
 * gate, depthwise convolution, norm and SiLU by itself. Its product with the matching columns of
 * the second pointwise weight is added to `y`, which the next slice extends. The slices add up to
 * the full product because a matrix product splits over its inner dimension.
 */
#include "common/granite_conformer/conv_blocks.h"

#include <algorithm>

#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/sgemm_op.h"

namespace velora {
namespace granite_conformer {
namespace {

// A pointwise weight as an [in, out] matrix ([1, in, out] kernels reshaped).
ggml_tensor *as_matrix(ggml_context *ctx, ggml_tensor *w) {
    // ggml_n_dims ignores trailing dimensions of 1, so a matrix passes through; [1, 1024, 4096]
    // becomes [1024, 4096].
    return ggml_n_dims(w) <= 2 ? w : ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]);
}

} // namespace

ggml_tensor *conv_module_channel_blocks(ggml_context *ctx, ggml_tensor *x, ggml_tensor *residual, const EncBlock &k,
                                        int64_t conv_kernel, int stride) {
    const int64_t H = x->ne[0], T = x->ne[1], I = ggml_nelements(k.bn_scale), K = conv_kernel;
    // With K = 15 and T = 200 this gives 200 frames at stride 1 and 100 at stride 2.
    const int64_t t_conv = (T + 2 * ((K - 1) / 2) - K) / stride + 1, t_out = residual->ne[1];
    const bool fits = ops::on_host(k.pw1_w) && ops::on_host(k.pw2_w) && x->ne[2] == 1 && residual->ne[2] == 1 &&
                      residual->ne[0] == H && ggml_is_contiguous(x) && ggml_is_contiguous(residual) &&
                      residual->type == GGML_TYPE_F32 && t_out <= t_conv && t_out >= ops::k_sgemm_min_rows &&
                      ggml_nelements(k.pw1_w) == 2 * I * H && ggml_nelements(k.pw2_w) == I * H;
    if (!fits) return nullptr;
    ggml_tensor *w1 = as_matrix(ctx, k.pw1_w), *w2 = as_matrix(ctx, k.pw2_w);
    ggml_tensor *h = ops::layer_norm(ctx, x, k.norm_conv_w, k.norm_conv_b);
    ggml_tensor *y = ggml_reshape_2d(ctx, residual, H, t_out);
    ggml_tensor *kernel = ggml_reshape_4d(ctx, k.dw_w, K, 1, 1, I);
    const size_t w1_row = w1->nb[1], w2_col = ggml_element_size(w2), f = sizeof(float);
    for (int64_t c0 = 0; c0 < I; c0 += k_conv_block_channels) {
        const int64_t C = std::min(k_conv_block_channels, I - c0);
        ggml_tensor *wa = ggml_view_2d(ctx, w1, H, C, w1_row, static_cast<size_t>(c0) * w1_row);
        ggml_tensor *wg = ggml_view_2d(ctx, w1, H, C, w1_row, static_cast<size_t>(I + c0) * w1_row);
        ggml_tensor *ba = ggml_view_1d(ctx, k.pw1_b, C, static_cast<size_t>(c0) * f);
        ggml_tensor *bg = ggml_view_1d(ctx, k.pw1_b, C, static_cast<size_t>(I + c0) * f);
        ggml_tensor *u = ggml_mul(ctx, ops::linear(ctx, h, wa, ba), ggml_sigmoid(ctx, ops::linear(ctx, h, wg, bg)));
        u = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, u, C, T))); // [T, C]
        ggml_tensor *kc = ggml_view_4d(ctx, kernel, K, 1, 1, C, kernel->nb[1], kernel->nb[2], kernel->nb[3],
                                       static_cast<size_t>(c0) * kernel->nb[3]);
        ggml_tensor *d = ops::conv_2d_dw_direct_f32(ctx, kc, ggml_reshape_4d(ctx, u, T, 1, C, 1), stride, 1,
                                                    static_cast<int>((K - 1) / 2), 0, 1, 1);
        d = ggml_reshape_2d(ctx, d, d->ne[0], C); // [T', C]
        d = ggml_silu(ctx, ops::fused_batch_norm(ctx, d, ggml_view_1d(ctx, k.bn_scale, C, static_cast<size_t>(c0) * f),
                                                 ggml_view_1d(ctx, k.bn_shift, C, static_cast<size_t>(c0) * f)));
        d = ggml_cont(ctx, ggml_transpose(ctx, d)); // [C, T']
        if (d->ne[1] != t_out) d = ggml_view_2d(ctx, d, C, t_out, d->nb[1], 0);
        ggml_tensor *w2c = ggml_view_2d(ctx, w2, C, H, w2->nb[1], static_cast<size_t>(c0) * w2_col);
        // The bias goes in with the first slice only; passing it each time would add it once per
        // slice.
        y = ops::mul_mat_sgemm_add_rows(ctx, y, 0, w2c, d, c0 == 0 ? k.pw2_b : nullptr, true);
        // Refused (a weight type sgemm does not take): the nodes built so far feed nothing.
        if (y == nullptr) return nullptr;
    }
    return ggml_reshape_3d(ctx, y, H, t_out, 1);
}

} // namespace granite_conformer
} // namespace velora
