#include "arch/moonshine/layers.h"

#include <cmath>

#include "common/nn/decode_attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/mat_vec_op.h"
#include "common/nn/sgemm_attention.h"

namespace velora {
namespace moonshine {
namespace detail {
namespace {

// Pads dimension 0 of a (head_dim, n, heads[, S]) tensor to `width` with zeros (contiguous copy).
ggml_tensor *pad_head(ggml_context *ctx, ggml_tensor *t, int width) {
    if (t->ne[0] >= width) return t;
    return ggml_pad(ctx, ggml_cont(ctx, t), static_cast<int>(width - t->ne[0]), 0, 0, 0);
}

} // namespace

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
    y = ggml_reshape_3d(ctx, y, g.head_dim, n_heads, x->ne[1]);
    if (pos == nullptr || g.rotary < 2) return y;
    return ggml_rope_ext(ctx, y, pos, nullptr, g.rotary, /*mode=*/0, /*n_ctx_orig=*/0, rope_theta, /*freq_scale=*/1.0f,
                         /*ext_factor=*/0.0f, /*attn_factor=*/1.0f, /*beta_fast=*/32.0f, /*beta_slow=*/1.0f);
}

ggml_tensor *by_head(ggml_context *ctx, ggml_tensor *x) { return ggml_permute(ctx, x, 0, 2, 1, 3); }

ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                    const HeadGeometry &g, bool flash) {
    const int64_t hd = g.head_dim, n_q = q->ne[1], n_heads = q->ne[2], n_s = q->ne[3];
    const bool padded = g.padded > g.head_dim;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    q = padded ? pad_head(ctx, q, g.padded) : ggml_cont(ctx, q);
    if (padded) {
        k = pad_head(ctx, k, g.padded);
        v = pad_head(ctx, v, g.padded);
    }
    ggml_tensor *out; // (width, heads, Tq)
    if (flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    } else {
        ggml_tensor *scores = ggml_mul_mat(ctx, k, q); // (Tk, Tq, heads)
        ggml_tensor *probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // (Tk, width, heads)
        out = ggml_mul_mat(ctx, vt, probs);                                 // (width, Tq, heads)
        out = ggml_permute(ctx, out, 0, 2, 1, 3);
    }
    if (padded) out = ggml_view_4d(ctx, out, hd, n_heads, n_q, n_s, out->nb[1], out->nb[2], out->nb[3], 0);
    return ggml_reshape_2d(ctx, ggml_cont(ctx, out), hd * n_heads, n_q * n_s);
}

ggml_tensor *attend_views(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                          const HeadGeometry &g, bool flash, bool host) {
    if (flash && host) {
        const float scale = 1.0f / std::sqrt(static_cast<float>(g.head_dim));
        ggml_tensor *out = q->ne[1] >= ops::k_attention_min_queries ? ops::attention_sgemm(ctx, q, k, v, mask, scale)
                                                                    : ops::attention_decode(ctx, q, k, v, mask, scale);
        if (out != nullptr) return ggml_reshape_2d(ctx, out, out->ne[0] * out->ne[1], out->ne[2] * out->ne[3]);
    }
    return attend(ctx, q, k, v, mask, g, flash);
}

ggml_tensor *ffn_encoder(ggml_context *ctx, ggml_tensor *x, const MoonshineEncBlock &b) {
    ggml_tensor *h = ggml_gelu_erf(ctx, ops::linear(ctx, x, b.fc1_w, b.fc1_b));
    return ops::linear(ctx, h, b.fc2_w, b.fc2_b);
}

ggml_tensor *ffn_decoder_swiglu(ggml_context *ctx, ggml_tensor *x, const MoonshineDecBlock &b) {
    ggml_tensor *u = step_linear(ctx, x, b.fc1_w, b.fc1_b); // (2 Fd, T)
    const int64_t f = u->ne[0] / 2;
    ggml_tensor *value = ggml_cont(ctx, ggml_view_2d(ctx, u, f, u->ne[1], u->nb[1], 0));
    ggml_tensor *gate = ggml_cont(ctx, ggml_view_2d(ctx, u, f, u->ne[1], u->nb[1], f * ggml_element_size(u)));
    return step_linear(ctx, ggml_swiglu_split(ctx, gate, value), b.fc2_w, b.fc2_b);
}

ggml_tensor *logits(ggml_context *ctx, const MoonshineWeights &w, ggml_tensor *x, ggml_tensor **before_head) {
    x = norm(ctx, x, w.dec_final_norm_w);
    ggml_set_name(x, "dec.out_before_head");
    if (before_head != nullptr) *before_head = x;
    return product(ctx, w.token_embd, x);
}

ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                   const char *name) {
    ggml_tensor *t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

} // namespace detail
} // namespace moonshine
} // namespace velora
