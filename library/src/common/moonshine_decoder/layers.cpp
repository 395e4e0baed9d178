/*
 * Computes head widths and supplies the building blocks from which decoder graphs are assembled.
 * Matrix products go through one helper that picks its route by whether the weight is on the host.
 * For attention, heads are projected and optionally rotated, put in by-head order, attended, and
 * flattened back to one row per query. The functions add nodes to the caller's context; nothing is
 * computed here.
 */
#include "common/moonshine_decoder/layers.h"

#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/mat_vec_op.h"

namespace velora {
namespace moonshine_decoder {

HeadGeometry head_geometry(int32_t d_model, int32_t n_heads, int32_t pad_multiple, float rotary_factor) {
    HeadGeometry g;
    g.head_dim = n_heads > 0 ? d_model / n_heads : 0;
    g.padded = g.head_dim;
    if (pad_multiple >= 1 && g.head_dim >= 1)
        g.padded =
            static_cast<int32_t>((static_cast<int64_t>(g.head_dim) + pad_multiple - 1) / pad_multiple * pad_multiple);
    // With d_model 384, 8 heads, a pad multiple of 32 and factor 0.9, head_dim is 48, padded is 79
    // / 32 * 32 = 64, and 43.2 truncates to 43, then drops to 42 because rotation works on pairs.
    const int32_t r = static_cast<int32_t>(static_cast<float>(g.head_dim) * rotary_factor);
    g.rotary = r - r % 2;
    return g;
}

bool decoder_bound(const DecoderWeights &w, const DecoderConfig &c) {
    // The sign test on n_layers comes before the cast, which would turn a negative count into a
    // huge size. A null head is accepted, since head_weight then falls back to the embedding.
    return w.token_embd != nullptr && w.final_norm_w != nullptr && w.blocks != nullptr && c.n_layers >= 0 &&
           w.blocks->size() == static_cast<size_t>(c.n_layers) && c.n_heads > 0;
}

ggml_tensor *head_weight(const DecoderWeights &w) { return w.head != nullptr ? w.head : w.token_embd; }

namespace layers {

ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w) { return ops::layer_norm(ctx, x, w, nullptr); }

ggml_tensor *product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    return ops::mul_mat_vec(ctx, w, x, ops::on_host(w));
}

ggml_tensor *step_linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    ggml_tensor *y = product(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor *project_heads(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *pos, const HeadGeometry &g,
                           int n_heads, float rope_theta) {
    ggml_tensor *y = product(ctx, w, x);
    // Positions stay in dimension 2 here because ggml's rope matches pos against that dimension;
    // by_head has to come after the rotation, not before.
    y = ggml_reshape_3d(ctx, y, g.head_dim, n_heads, x->ne[1]);
    // Fewer than two rotary dimensions leave no pair to rotate. Otherwise the dimensions past
    // g.rotary pass through unrotated.
    if (pos == nullptr || g.rotary < 2) return y;
    return ggml_rope_ext(ctx, y, pos, nullptr, g.rotary, /*mode=*/0, /*n_ctx_orig=*/0, rope_theta, /*freq_scale=*/1.0f,
                         /*ext_factor=*/0.0f, /*attn_factor=*/1.0f, /*beta_fast=*/32.0f, /*beta_slow=*/1.0f);
}

ggml_tensor *by_head(ggml_context *ctx, ggml_tensor *x) { return ggml_permute(ctx, x, 0, 2, 1, 3); }

ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                    const HeadGeometry &g, const AttendOpts &o) {
    const int64_t hd = g.head_dim, n_q = q->ne[1], n_heads = q->ne[2], n_s = q->ne[3];
    ops::AttentionParams p = ops::attention_params(hd, mask, o.flash, o.host, o.name);
    p.contiguous_kv = o.cont_kv;
    p.padded_head = g.padded;
    // Merges the heads of a query into one row and lists the streams one after another: 8 heads of
    // 48 with one query in each of 3 streams become (384, 3).
    return ggml_reshape_2d(ctx, ops::attention(ctx, q, k, v, p), hd * n_heads, n_q * n_s);
}

ggml_tensor *ffn_swiglu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *fc1_w, ggml_tensor *fc1_b, ggml_tensor *fc2_w,
                        ggml_tensor *fc2_b) {
    ggml_tensor *u = step_linear(ctx, x, fc1_w, fc1_b); // (2 Fd, T)
    const int64_t f = u->ne[0] / 2;
    ggml_tensor *value = ggml_cont(ctx, ggml_view_2d(ctx, u, f, u->ne[1], u->nb[1], 0));
    ggml_tensor *gate = ggml_cont(ctx, ggml_view_2d(ctx, u, f, u->ne[1], u->nb[1], f * ggml_element_size(u)));
    // The split SwiGLU applies SiLU to its first operand, so the gate is passed first although it
    // is the second half of u.
    return step_linear(ctx, ggml_swiglu_split(ctx, gate, value), fc2_w, fc2_b);
}

ggml_tensor *logits(ggml_context *ctx, const DecoderWeights &w, ggml_tensor *x, ggml_tensor **before_head) {
    x = norm(ctx, x, w.final_norm_w);
    ggml_set_name(x, "dec.out_before_head");
    if (before_head != nullptr) *before_head = x;
    return product(ctx, head_weight(w), x);
}

} // namespace layers
} // namespace moonshine_decoder
} // namespace velora
