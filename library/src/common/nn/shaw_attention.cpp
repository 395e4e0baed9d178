#include "common/nn/shaw_attention.h"

#include <cmath>

#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/norm_op.h"
#include "log.h"

namespace velora {
namespace granite_conformer {

ggml_tensor *shaw_block_attn(ggml_context *ctx, ggml_tensor *x, ggml_tensor *zero_pad, ggml_tensor *dist_idx,
                             ggml_tensor *block_mask, const ShawAttnWeights &weights, int n_heads, int head_dim,
                             int ctx_size, int n_blocks, int T_enc, float eps, ggml_tensor *pos_rows) {
    const int64_t b = x->ne[2], hd = head_dim, nh = n_heads, cs = ctx_size;
    const int64_t inner = nh * hd, t_pad = static_cast<int64_t>(n_blocks) * cs, nbb = n_blocks * b;

    ggml_tensor *h = ops::layer_norm_affine(ctx, x, weights.norm_attn_w, weights.norm_attn_b, eps,
                                            ops::on_host(weights.norm_attn_w));
    const bool padded = T_enc < t_pad;
    if (padded) {
        if (zero_pad == nullptr) {
            log_msg(VELORA_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        ggml_tensor *zp = ggml_reshape_3d(ctx, zero_pad, zero_pad->ne[0], zero_pad->ne[1], 1);
        if (b > 1) zp = ggml_repeat(ctx, zp, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, zp->ne[0], zp->ne[1], b));
        h = ggml_concat(ctx, h, zp, 1);
    }

    ggml_tensor *q = ops::mul_mat_acc32(ctx, weights.q_w, h);   // [inner, T_pad, B]
    ggml_tensor *kv = ops::mul_mat_acc32(ctx, weights.kv_w, h); // [2 inner, T_pad, B]
    ggml_tensor *k = ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, t_pad, b, kv->nb[1], kv->nb[2], 0));
    ggml_tensor *v = ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, t_pad, b, kv->nb[1], kv->nb[2],
                                                 static_cast<size_t>(inner) * ggml_element_size(kv)));
    // Every block becomes a batch entry: [hd, ctx_size, H, n_blocks x B].
    auto blocks = [&](ggml_tensor *u) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, u, hd, nh, cs, nbb), 0, 2, 1, 3));
    };
    q = blocks(q);
    k = blocks(k);
    v = blocks(v);

    ggml_tensor *pos; // [key, query, H, n_blocks x B]
    if (pos_rows != nullptr) {
        ggml_tensor *rel = ggml_get_rows(ctx, weights.rel_pos_emb, pos_rows); // [hd, 2 cs - 1]
        ggml_tensor *shifted = ops::rel_shift(ctx, ggml_mul_mat(ctx, rel, q));
        pos = ggml_view_4d(ctx, shifted, cs, cs, nh, nbb, shifted->nb[1], shifted->nb[2], shifted->nb[3], 0);
    } else {
        ggml_tensor *rel = ggml_get_rows(ctx, weights.rel_pos_emb, ggml_reshape_1d(ctx, dist_idx, cs * cs));
        rel = ggml_reshape_3d(ctx, rel, hd, cs, cs);                        // [hd, key, query]
        ggml_tensor *qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 3, 1, 2)); // [hd, H, n_blocks x B, query]
        qp = ggml_reshape_3d(ctx, qp, hd, nh * nbb, cs);
        ggml_tensor *p = ggml_mul_mat(ctx, rel, qp); // [key, H x n_blocks x B, query]
        p = ggml_reshape_4d(ctx, p, cs, nh, nbb, cs);
        pos = ggml_cont(ctx, ggml_permute(ctx, p, 0, 2, 3, 1)); // [key, query, H, n_blocks x B]
    }
    // The softmax form: the positions a score term, the blocks' mask added after the scale.
    ops::AttentionParams p =
        ops::attention_params(hd, ggml_reshape_4d(ctx, block_mask, cs, cs, 1, nbb), false, false, "shaw.attn");
    p.score_bias = pos;
    ggml_tensor *out = ops::attention(ctx, q, k, v, p); // [hd, H, queries, n_blocks x B]
    out = ggml_reshape_3d(ctx, out, inner, t_pad, b);
    if (padded) out = ggml_cont(ctx, ggml_view_3d(ctx, out, inner, T_enc, b, out->nb[1], out->nb[2], 0));
    return ops::linear(ctx, out, weights.out_w, weights.out_b);
}

} // namespace granite_conformer
} // namespace velora
