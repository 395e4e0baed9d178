/*
 * Adds ggml nodes for the pieces that the whisper graph builders share; nothing is computed here,
 * the calls only describe tensors in the given context. Attention inputs take the layout of
 * split_heads and leave attend with the heads merged again. Both feed-forward variants are built
 * on linear and differ in how much of the hidden layer exists at once.
 */
#include "arch/whisper/graph_parts.h"

#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/mat_vec_op.h"
#include "common/nn/sgemm_op.h"

namespace velora {
namespace whisper {
namespace detail {

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    ggml_tensor *y = ops::mul_mat_vec(ctx, w, x, ops::on_host(w));
    if (b == nullptr) return y;
    // The caller gets the sum, so the product is named here; without a bias the product itself is
    // returned and naming it is left to the caller.
    ggml_format_name(y, "%s.mm", ggml_get_name(w));
    return ggml_add(ctx, y, b);
}

// With D = 384, T = 1500 and 6 heads the reshape gives (64, 6, 1500) and the permute (64, 1500,
// 6). n_heads must divide D, or the reshape's element count does not match.
ggml_tensor *split_heads(ggml_context *ctx, ggml_tensor *x, int n_heads) {
    const int64_t d = x->ne[0], t = x->ne[1];
    ggml_tensor *r = ggml_reshape_3d(ctx, x, d / n_heads, n_heads, t);
    return ggml_permute(ctx, r, 0, 2, 1, 3);
}

ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask, bool flash,
                    bool host, bool cont_kv, const char *prefix) {
    const int64_t head_dim = q->ne[0], n_q = q->ne[1], n_heads = q->ne[2];
    ops::AttentionParams p = ops::attention_params(head_dim, mask, flash, host, prefix);
    p.contiguous_kv = cont_kv;
    return ggml_reshape_2d(ctx, ops::attention(ctx, q, k, v, p), head_dim * n_heads, n_q);
}

ggml_tensor *ffn_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                          ggml_tensor *fc1_w, ggml_tensor *fc1_b, ggml_tensor *fc2_w, ggml_tensor *fc2_b,
                          const char *prefix) {
    ggml_tensor *h = ops::layer_norm(ctx, x, norm_w, norm_b);
    ggml_format_name(h, "%s.norm", prefix);
    h = ops::gelu_erf(ctx, linear(ctx, h, fc1_w, fc1_b), ops::on_host(fc1_w));
    ggml_format_name(h, "%s.hidden", prefix);
    h = linear(ctx, h, fc2_w, fc2_b);
    ggml_format_name(h, "%s.out", prefix);
    return ggml_add(ctx, x, h);
}

ggml_tensor *ffn_residual_window(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                                 ggml_tensor *fc1_w, ggml_tensor *fc1_b, ggml_tensor *fc2_w, ggml_tensor *fc2_b,
                                 const char *prefix) {
    const int64_t t = x->ne[1], half = t / 2;
    if (!ops::on_host(fc1_w) || !ops::on_host(fc2_w) || half < ops::k_sgemm_min_rows)
        return ffn_residual(ctx, x, norm_w, norm_b, fc1_w, fc1_b, fc2_w, fc2_b, prefix);
    // Normalises the whole window before either half is added into x, so the second half does not
    // read rows already changed.
    ggml_tensor *h = ops::layer_norm(ctx, x, norm_w, norm_b);
    ggml_format_name(h, "%s.norm", prefix);
    ggml_tensor *y = x;
    for (int part = 0; part < 2; ++part) {
        // The second half takes the odd row: t = 1501 gives 750 and 751 rows. Passing y on makes
        // the second addition depend on the first.
        const int64_t row0 = part * half, rows = part == 0 ? half : t - half;
        ggml_tensor *hp = ggml_view_2d(ctx, h, h->ne[0], rows, h->nb[1], static_cast<size_t>(row0) * h->nb[1]);
        ggml_tensor *u = ops::gelu_erf(ctx, linear(ctx, hp, fc1_w, fc1_b), true);
        ggml_format_name(u, "%s.hidden%d", prefix, part);
        y = ops::mul_mat_sgemm_add_rows(ctx, y, row0, fc2_w, u, fc2_b, true);
        // Refused (a weight type sgemm does not take): the nodes built so far feed nothing, so
        // the graph holds none of them.
        if (y == nullptr) return ffn_residual(ctx, x, norm_w, norm_b, fc1_w, fc1_b, fc2_w, fc2_b, prefix);
    }
    return y;
}

// Rows lie end to end, so row = 384, first = 10, n = 5 views 1920 elements from element 3840.
ggml_tensor *cache_rows(ggml_context *ctx, ggml_tensor *cache, int64_t row, int64_t first, int64_t n) {
    const size_t es = ggml_element_size(cache);
    return ggml_view_1d(ctx, cache, row * n, static_cast<size_t>(first * row) * es);
}

} // namespace detail
} // namespace whisper
} // namespace velora
