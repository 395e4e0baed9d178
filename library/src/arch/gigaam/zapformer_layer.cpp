/*
 * Builds the graph nodes of one encoder stage; nothing is computed until the graph runs.
 * zapformer_stage folds neighbouring frames into wider columns, projects them to the stage width
 * and chains the layers, summing their scaled outputs before projecting back and adding the stage
 * input. Within a layer, the attention takes queries and keys from the layer input but values and
 * gates from the first feed-forward's result. LayerShape holds the sizes and mask switches settled
 * once per stage, while ZapGraphInputs carries the masks, activation and language vector that the
 * stages share.
 */
#include "arch/gigaam/zapformer_layer.h"

#include <cmath>

#include "common/nn/attention.h"
#include "common/nn/graph_ops.h"

namespace velora {
namespace gigaam {
namespace {

// SiLU(a v + b) + c v + d.
ggml_tensor *fitted_silu(ggml_context *ctx, ggml_tensor *v, float a, float b, float c, float d) {
    // In both fitted sets d cancels SiLU(b), so zero maps to about zero: for a1, SiLU(-0.31602) is
    // about -0.13325 and d is 0.13325.
    ggml_tensor *s = ggml_silu(ctx, ggml_scale_bias(ctx, v, a, b));
    return ggml_add(ctx, s, ggml_scale_bias(ctx, v, c, d));
}

// Returns the change alone; the caller adds the residual.
ggml_tensor *feed_forward(ggml_context *ctx, const ZapActivation &act, ggml_tensor *u, ggml_tensor *in_w,
                          ggml_tensor *in_b, ggml_tensor *out_w, ggml_tensor *out_b) {
    return ops::linear(ctx, act.a1(ctx, ops::linear(ctx, u, in_w, in_b)), out_w, out_b);
}

// Rows [first, first + n) of a [rows, o] activation.
ggml_tensor *rows(ggml_context *ctx, ggml_tensor *t, int64_t first, int64_t n) {
    // A view that shares storage and keeps the full column stride, so a part of the rows is not
    // contiguous and needs ggml_cont before a reshape.
    return ggml_view_2d(ctx, t, n, t->ne[1], t->nb[1], static_cast<size_t>(first) * t->nb[0]);
}

// o is the frame count at the stage's own rate. n_real is the divisor of the convolution block's
// mean and must be above zero.
struct LayerShape {
    int64_t dim, heads, qdim, vdim, o;
    bool masked, conv_masked;
    int64_t n_real;
};

// Returns u1 plus the gated attention output. Swapping u and u1 would keep all shapes valid and
// still change the result.
ggml_tensor *gated_attention(ggml_context *ctx, const ZapformerLayerWeights &l, const LayerShape &g,
                             const ZapGraphInputs &in, ggml_tensor *rot, ggml_tensor *u, ggml_tensor *u1) {
    ggml_tensor *n = ggml_mul(ctx, ggml_rms_norm(ctx, u, 1e-6f), l.attn_in_norm_w);
    ggml_tensor *qk = ops::linear(ctx, n, l.attn_qk_in_w, l.attn_qk_in_b); // [2 H qdim, o]
    // Queries and keys stay in one tensor so that a single product rotates both. The frame axis
    // comes third, where it lines up with the positions in rot.
    qk = ggml_reshape_3d(ctx, qk, g.qdim, 2 * g.heads, g.o);
    qk = ggml_mul_mat(ctx, rot, qk); // each vector at position p times rotation p
    ggml_prec_set_src(qk, GGML_PREC_F32, 1);
    const size_t vec = qk->nb[1];
    // The first H vectors of a frame are queries and the next H are keys: with 4 heads, vectors 0
    // to 3 and 4 to 7.
    ggml_tensor *q = ggml_view_3d(ctx, qk, g.qdim, g.heads, g.o, vec, qk->nb[2], 0);
    ggml_tensor *k = ggml_view_3d(ctx, qk, g.qdim, g.heads, g.o, vec, qk->nb[2], static_cast<size_t>(g.heads) * vec);
    ggml_tensor *vg = ops::linear(ctx, u1, l.attn_vg_in_w, l.attn_vg_in_b); // [3 H vdim, o]
    const int64_t hv = g.heads * g.vdim;
    // vg holds three equal parts: values, the gate on the values, and the gate applied after
    // attention. With 4 heads and vdim 8 these are rows 0-31, 32-63 and 64-95.
    ggml_tensor *value = ggml_mul(ctx, rows(ctx, vg, 0, hv), ggml_sigmoid(ctx, rows(ctx, vg, hv, hv)));
    ggml_tensor *gate_b = ggml_sigmoid(ctx, rows(ctx, vg, 2 * hv, hv));
    value = ggml_reshape_3d(ctx, ggml_cont(ctx, value), g.vdim, g.heads, g.o);
    // The fused path needs equal key and value widths and, when masked, the F16 mask. Otherwise
    // the explicit path runs with the F32 mask.
    const bool fused = in.flash && g.qdim == g.vdim && (!g.masked || in.flash_mask != nullptr);
    ggml_tensor *mask = g.masked ? (fused ? in.flash_mask : in.attn_mask) : nullptr;
    ops::AttentionParams p = ops::attention_params(g.qdim, mask, fused, false, "zap.attn");
    p.contiguous_kv = true;
    auto by_head = [&](ggml_tensor *t) { return ggml_permute(ctx, t, 0, 2, 1, 3); }; // [w, o, H]
    ggml_tensor *a = ops::attention(ctx, by_head(q), by_head(k), by_head(value), p); // [vdim, H, o]
    a = ggml_mul(ctx, ggml_reshape_2d(ctx, a, hv, g.o), gate_b);
    return ggml_add(ctx, u1, ops::linear(ctx, a, l.attn_out_w, l.attn_out_b));
}

// Adds the gated convolution to u2, then the second feed-forward to that sum.
ggml_tensor *conv_block(ggml_context *ctx, const ZapformerLayerWeights &l, const ZapformerStageHParams &s,
                        const LayerShape &g, const ZapGraphInputs &in, ggml_tensor *u2) {
    ggml_tensor *c = ops::linear(ctx, u2, l.conv_in_w, l.conv_in_b); // [2 dim, o]
    ggml_tensor *ca = ggml_cont(ctx, rows(ctx, c, 0, g.dim));
    ggml_tensor *cg = rows(ctx, c, g.dim, g.dim);
    // Zeroes the padded frames so that they reach neither the mean nor the convolution windows of
    // real frames near the end.
    if (g.conv_masked) ca = ggml_mul(ctx, ca, ggml_reshape_2d(ctx, in.valid_mask, 1, g.o));
    ggml_tensor *ct = ggml_cont(ctx, ggml_transpose(ctx, ca));                                     // [o, dim]
    // Divides by the real frame count, not by o, so zeroed padding does not dilute the mean: 101
    // frames padded to 104 are divided by 101.
    ggml_tensor *m = ggml_scale(ctx, ggml_sum_rows(ctx, ct), 1.0f / static_cast<float>(g.n_real)); // [1, dim]
    m = ggml_mul(ctx, ggml_reshape_2d(ctx, m, g.dim, 1), l.conv_weighted_mean_w);
    ggml_tensor *k = l.conv_dw_w->type == GGML_TYPE_F32 ? l.conv_dw_w : ggml_cast(ctx, l.conv_dw_w, GGML_TYPE_F32);
    // One filter per channel, laid along the width axis, where ct holds time.
    k = ggml_reshape_4d(ctx, k, s.conv_kernel, 1, 1, g.dim);
    // Padding of (K - 1) / 2 keeps o frames for an odd kernel, such as 15 for K = 31. An even
    // kernel would lose a frame and the reshape to [o, dim] below would fail.
    ggml_tensor *d = ggml_conv_2d_dw_direct(ctx, k, ggml_reshape_4d(ctx, ct, g.o, 1, g.dim, 1), 1, 1,
                                            (s.conv_kernel - 1) / 2, 0, 1, 1);
    d = ggml_add(ctx, ggml_reshape_2d(ctx, d, g.o, g.dim), ggml_reshape_2d(ctx, l.conv_dw_b, 1, g.dim));
    d = ggml_cont(ctx, ggml_transpose(ctx, d)); // [dim, o]
    ggml_tensor *q = ggml_mul(ctx, ggml_add(ctx, d, m), ggml_sigmoid(ctx, cg));
    ggml_tensor *u3 = ggml_add(ctx, u2, ops::linear(ctx, in.act.a1(ctx, q), l.conv_out_w, l.conv_out_b));
    return ggml_add(ctx, u3, feed_forward(ctx, in.act, u3, l.ff2_in_w, l.ff2_in_b, l.ff2_out_w, l.ff2_out_b));
}

ggml_tensor *layer(ggml_context *ctx, const ZapformerLayerWeights &l, const ZapformerStageHParams &s,
                   const LayerShape &g, const ZapGraphInputs &in, ggml_tensor *rot, ggml_tensor *u) {
    ggml_tensor *u1 = ggml_add(ctx, u, feed_forward(ctx, in.act, u, l.ff1_in_w, l.ff1_in_b, l.ff1_out_w, l.ff1_out_b));
    ggml_tensor *u2 = gated_attention(ctx, l, g, in, rot, u, u1);
    // A stage with no kernel skips the second feed-forward too, since that lives in conv_block.
    ggml_tensor *u4 = s.conv_kernel > 0 ? conv_block(ctx, l, s, g, in, u2) : u2;
    // Moves a quarter of the way from u to u4: with u = 2 and u4 = 6 the result is 3.
    ggml_tensor *r = ggml_add(ctx, u, ggml_scale(ctx, ggml_sub(ctx, u4, u), 0.25f));
    r = ggml_mul(ctx, ggml_rms_norm(ctx, r, 1e-6f), l.out_norm_w);
    // The gain is stored as an offset from 1, so an all-zero film output leaves r unchanged.
    if (l.film_w != nullptr && in.lang != nullptr) {
        ggml_tensor *film = ops::linear(ctx, in.lang, l.film_w, l.film_b); // [2 dim, 1]
        ggml_tensor *gain = ggml_scale_bias(ctx, rows(ctx, film, 0, g.dim), 1.0f, 1.0f);
        r = ggml_add(ctx, ggml_mul(ctx, r, gain), rows(ctx, film, g.dim, g.dim));
    }
    return r;
}

} // namespace

ggml_tensor *ZapActivation::a1(ggml_context *ctx, ggml_tensor *v) const {
    if (!swish) return ggml_silu(ctx, v);
    return fitted_silu(ctx, v, 0.68320286f, -0.31602f, -0.0128980065f, 0.13324858f);
}

ggml_tensor *ZapActivation::a2(ggml_context *ctx, ggml_tensor *v) const {
    if (!swish) return ggml_silu(ctx, v);
    return fitted_silu(ctx, v, 0.6395216f, -2.0870407f, -0.021007253f, 0.23033164f);
}

ggml_tensor *zapformer_stage(ggml_context *ctx, const ZapformerStageWeights &w, const ZapformerStageHParams &s,
                             const GigaamHParams &hp, const ZapGraphInputs &in, ggml_tensor *rope, ggml_tensor *x,
                             int first_layer) {
    (void)first_layer;
    // D must be a multiple of fs, which the caller's padding provides: D = 104 and fs = 4 give o =
    // 26.
    const int64_t d = hp.d_model, D = x->ne[1], fs = s.downsampling, o = D / fs;
    ggml_tensor *x_in = x;
    if (fs > 1) {
        // Padding may hold non-zero values after an earlier stage, so it is cleared before real
        // and padded frames share a column.
        if (in.valid_mask != nullptr) x_in = ggml_mul(ctx, x_in, ggml_reshape_2d(ctx, in.valid_mask, 1, D));
        x_in = ggml_reshape_2d(ctx, ggml_cont(ctx, x_in), d * fs, o);
    }
    // Positions count the stage's own frames, so a reduced stage uses the first o rotations.
    ggml_tensor *rot = ggml_view_3d(ctx, rope, rope->ne[0], rope->ne[1], o, rope->nb[1], rope->nb[2], 0);
    ggml_tensor *y = ops::linear(ctx, x_in, w.proj, nullptr); // [dim, o]
    // Scale 0 belongs to the projected input and scale l + 1 to layer l, so residual_scales needs
    // layers + 1 entries.
    ggml_tensor *acc = ggml_scale(ctx, y, s.residual_scales[0]);
    ggml_tensor *u = ggml_scale(ctx, y, s.input_scale);
    // The masks are laid out for D frames, so they apply at full rate only. Reduced stages run
    // unmasked and average over all o columns.
    LayerShape g{s.dim,
                 s.heads,
                 s.qdim,
                 s.vdim,
                 o,
                 fs == 1 && in.attn_mask != nullptr,
                 fs == 1 && in.valid_mask != nullptr,
                 fs == 1 ? in.real_frames : std::max<int64_t>(o, 1)};
    for (int l = 0; l < s.layers; ++l) {
        u = layer(ctx, w.layers[static_cast<size_t>(l)], s, g, in, rot, u);
        acc = ggml_add(ctx, acc, ggml_scale(ctx, u, s.residual_scales[static_cast<size_t>(l) + 1]));
    }
    // The residual is taken in the folded layout, then the reshape splits each column back into
    // its fs frames.
    ggml_tensor *out = ggml_add(ctx, x_in, ops::linear(ctx, acc, w.proj_out, nullptr));
    return fs > 1 ? ggml_reshape_2d(ctx, ggml_cont(ctx, out), d, D) : out;
}

} // namespace gigaam
} // namespace velora
