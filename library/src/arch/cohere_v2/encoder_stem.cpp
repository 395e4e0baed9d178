// The cohere_v2 convolution stem: a strided convolution, then depthwise-separable strided stages.
#include "arch/cohere_v2/encoder_builder.h"
#include <cstdio>

#include "common/nn/graph_ops.h"

namespace velora {
namespace cohere_v2 {
namespace {

// C++ division truncates towards zero, which is wrong for negative numerators here. For zero input
// frames with kernel 3 and stride 2 the numerator is -1: truncation would give 0 + 1 = 1 frame,
// flooring gives -1 + 1 = 0.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Multiplies the stage output [W, H, C] by its frame mask when some of its frames are padding.
ggml_tensor *apply_stage_mask(Builder &b, ggml_tensor *x, size_t index, int64_t valid) {
    // The count is recorded even when no mask is made; the entry in sub_masks then stays NULL and
    // fill_encoder_inputs skips it.
    b.g.sub_mask_valid[index] = static_cast<int32_t>(valid);
    if (valid >= x->ne[1]) return x;
    char name[32];
    std::snprintf(name, sizeof name, "enc.sub_mask.%zu", index);
    // One value per frame, broadcast over width and channels. Zeroing the padding frames keeps
    // their content out of valid frames when the next strided convolution reads across the border.
    ggml_tensor *m = ggml_new_tensor_4d(b.ctx, GGML_TYPE_F32, 1, x->ne[1], 1, 1);
    ggml_set_name(m, name);
    ggml_set_input(m);
    b.g.sub_masks[index] = m;
    return ggml_mul(b.ctx, x, m);
}

ggml_tensor *pointwise(Builder &b, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias) {
    ggml_context *ctx = b.ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    ggml_tensor *y;
    if (b.cfg.pointwise_matmul) {
        // Brings channels to the front, [C, W, H], and flattens the positions, so a 1x1
        // convolution becomes one matrix product over W * H columns. The later permute restores
        // [W, H, Cout], the layout the convolution path returns.
        ggml_tensor *cf = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3)), C, W * H);
        ggml_tensor *k2 = ggml_reshape_2d(ctx, kernel, C, kernel->ne[3]);
        y = ggml_mul_mat(ctx, k2, cf); // [Cout, W x H]
        y = ggml_reshape_3d(ctx, y, kernel->ne[3], W, H);
        y = ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));
    } else {
        y = ops::conv_2d_f32(ctx, kernel, x, 1, 1, 0, 0, 1, 1);
    }
    return ops::add_conv_bias(ctx, y, bias);
}

} // namespace

// The usual convolution length with (kernel - 1) / 2 padding on both sides. With kernel 3 and
// stride 2, 21 frames give floor(20 / 2) + 1 = 11.
int64_t stem_stage_length(int64_t x, int64_t kernel, int64_t stride) {
    const int64_t p = (kernel - 1) / 2;
    return floor_div(x + 2 * p - kernel, stride) + 1;
}

ggml_tensor *build_stem(Builder &b, const Weights &w) {
    ggml_context *ctx = b.ctx;
    const HParams &hp = b.hp;
    const int k = hp.encoder_subsampling_kernel, s = hp.encoder_subsampling_stride, p = (k - 1) / 2;
    const int n = hp.encoder_n_subsampling_stages;
    // Entry 0 belongs to the first convolution, entries 2j - 1 and 2j to the depthwise and
    // pointwise halves of stage j. With n = 3 the stages use 0 to 4 and the last entry stays NULL.
    b.g.sub_masks.assign(static_cast<size_t>(2 * n), nullptr);
    b.g.sub_mask_valid.assign(static_cast<size_t>(2 * n), 0);
    // Puts mel bins on the width axis and time on the height axis; apply_stage_mask depends on
    // frames being ne[1].
    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, b.g.mel_in)); // [M, T]
    x = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, 1);
    x = ops::conv_2d_f32(ctx, w.pre_encode_conv0_weight, x, s, s, p, p, 1, 1);
    x = ops::add_conv_bias(ctx, x, w.pre_encode_conv0_bias);
    int64_t valid = stem_stage_length(b.cfg.n_valid_mel_frames, k, s);
    x = ggml_silu(ctx, apply_stage_mask(b, x, 0, valid));
    for (int j = 1; j < n; ++j) {
        const size_t i = static_cast<size_t>(j - 1);
        x = b.cfg.depthwise_direct ? ops::conv_2d_dw_direct_f32(ctx, w.pre_encode_dw_weight[i], x, s, s, p, p, 1, 1)
                                   : ops::conv_2d_dw_f32(ctx, w.pre_encode_dw_weight[i], x, s, s, p, p, 1, 1);
        x = ops::add_conv_bias(ctx, x, w.pre_encode_dw_bias[i]);
        // Tracks the valid length with the same formula the convolution follows for the full
        // length, so the two are equal when the input has no padding and no mask is created.
        valid = stem_stage_length(valid, k, s);
        x = apply_stage_mask(b, x, static_cast<size_t>(2 * j - 1), valid);
        x = pointwise(b, x, w.pre_encode_pw_weight[i], w.pre_encode_pw_bias[i]);
        // The 1x1 convolution leaves the frame count alone, but its bias makes zeroed frames
        // non-zero again, so the mask is applied a second time with the same count.
        x = ggml_silu(ctx, apply_stage_mask(b, x, static_cast<size_t>(2 * j), valid));
    }
    const int64_t Mf = x->ne[0], Te = x->ne[1], C = x->ne[2];
    // Gathers all channels of a frame next to each other, width varying fastest, before flattening
    // to Mf * C values. The output projection's weights depend on this order.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)); // [Mf, C, Te]
    x = ggml_reshape_2d(ctx, x, Mf * C, Te);
    x = ops::linear(ctx, x, w.pre_encode_out_weight, w.pre_encode_out_bias);
    b.g.n_frames = static_cast<int32_t>(Te);
    b.g.n_valid = static_cast<int32_t>(valid < Te ? valid : Te);
    return x;
}

} // namespace cohere_v2
} // namespace velora
