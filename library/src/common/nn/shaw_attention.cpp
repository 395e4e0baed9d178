#include "common/nn/shaw_attention.h"

#include <algorithm>
#include <cmath>

#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/sgemm_attention.h"
#include "common/nn/sgemm_op.h"
#include "log.h"

namespace velora {
namespace granite_conformer {

namespace {

// The attention of nbb whole blocks of cs frames, h [d_model, nbb x cs] (normalised, padded), its
// mask [cs, cs, 1, nbb]: [inner, nbb x cs], before the output projection.
ggml_tensor *attend_blocks(ggml_context *ctx, ggml_tensor *h, ggml_tensor *dist_idx, ggml_tensor *mask,
                           const ShawAttnWeights &weights, int64_t nh, int64_t hd, int64_t cs, int64_t nbb,
                           ggml_tensor *pos_rows) {
    const int64_t inner = nh * hd, t_pad = h->ne[1], b = h->ne[2];
    const bool host = ops::on_host(weights.q_w);
    const bool views = host && cs >= ops::k_attention_min_queries;
    ggml_tensor *q = ops::mul_mat_acc32(ctx, weights.q_w, h);   // [inner, T_pad, B]
    ggml_tensor *kv = ops::mul_mat_acc32(ctx, weights.kv_w, h); // [2 inner, T_pad, B]
    // Every block becomes a batch entry: [hd, ctx_size, H, n_blocks x B]; for the blocked attention as
    // views of the projections (it and the products read rows at any stride), else copies.
    auto blocks = [&](ggml_tensor *u, size_t offset) {
        const size_t frame = u->nb[1], head = static_cast<size_t>(hd) * ggml_element_size(u);
        ggml_tensor *view = ggml_view_4d(ctx, u, hd, cs, nh, nbb, frame, head, frame * cs, offset);
        return views ? view : ggml_cont(ctx, view);
    };
    const size_t v_offset = static_cast<size_t>(inner) * ggml_element_size(kv);
    q = blocks(q, 0);
    ggml_tensor *k = blocks(kv, 0);
    ggml_tensor *v = blocks(kv, v_offset);

    ggml_tensor *pos; // [key, query, H, n_blocks x B]
    if (pos_rows != nullptr) {
        ggml_tensor *rel = ggml_get_rows(ctx, weights.rel_pos_emb, pos_rows); // [hd, 2 cs - 1]
        ggml_tensor *shifted = ops::rel_shift(ctx, ops::mul_mat_sgemm(ctx, rel, q, host));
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
    // The positions a score term, the blocks' mask added after the scale: on the host the blocked
    // attention with both folded into its mask, else the softmax form.
    const bool blocked = views && ops::attention_sgemm_fits(q, k, v, nullptr);
    ops::AttentionParams p = ops::attention_params(hd, mask, blocked, blocked, "shaw.attn");
    p.contiguous_kv = true;
    p.score_bias = pos;
    ggml_tensor *out = ops::attention(ctx, q, k, v, p); // [hd, H, queries, n_blocks x B]
    return ggml_reshape_3d(ctx, out, inner, t_pad, b);
}

} // namespace

ggml_tensor *shaw_block_attn(ggml_context *ctx, ggml_tensor *x, ggml_tensor *zero_pad, ggml_tensor *dist_idx,
                             ggml_tensor *block_mask, const ShawAttnWeights &weights, int n_heads, int head_dim,
                             int ctx_size, int n_blocks, int T_enc, float eps, ggml_tensor *pos_rows) {
    const int64_t b = x->ne[2], hd = head_dim, nh = n_heads, cs = ctx_size;
    const int64_t inner = nh * hd, t_pad = static_cast<int64_t>(n_blocks) * cs, nbb = n_blocks * b;

    ggml_tensor *h = ops::scale_shift(ctx, ggml_norm(ctx, x, eps), weights.norm_attn_w, weights.norm_attn_b);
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
    ggml_tensor *out = attend_blocks(ctx, h, dist_idx, ggml_reshape_4d(ctx, block_mask, cs, cs, 1, nbb), weights, nh,
                                     hd, cs, nbb, pos_rows);
    if (padded) out = ggml_cont(ctx, ggml_view_3d(ctx, out, inner, T_enc, b, out->nb[1], out->nb[2], 0));
    return ops::linear(ctx, out, weights.out_w, weights.out_b);
}

int shaw_group_blocks(int n_blocks) {
    return std::max(k_shaw_min_group_blocks, (n_blocks + k_shaw_max_groups - 1) / k_shaw_max_groups);
}

ggml_tensor *shaw_block_attn_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *zero_pad, ggml_tensor *block_mask,
                                      const ShawAttnWeights &weights, int n_heads, int head_dim, int ctx_size,
                                      int n_blocks, int T_enc, float eps, ggml_tensor *pos_rows) {
    const int64_t hd = head_dim, nh = n_heads, cs = ctx_size, inner = nh * hd;
    const bool grouped = x->ne[2] == 1 && x->ne[3] == 1 && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) &&
                         x->ne[1] == T_enc && (static_cast<int64_t>(n_blocks) * cs == T_enc || zero_pad != nullptr);
    if (!grouped) {
        ggml_tensor *a = shaw_block_attn(ctx, x, zero_pad, nullptr, block_mask, weights, n_heads, head_dim, ctx_size,
                                         n_blocks, T_enc, eps, pos_rows);
        return a != nullptr ? ggml_add(ctx, x, a) : nullptr;
    }
    ggml_tensor *h = ops::scale_shift(ctx, ggml_norm(ctx, x, eps), weights.norm_attn_w, weights.norm_attn_b);
    const int group = shaw_group_blocks(n_blocks);
    ggml_tensor *y = x;
    for (int j0 = 0; j0 < n_blocks; j0 += group) {
        const int64_t nbk = std::min(group, n_blocks - j0), row0 = int64_t{j0} * cs;
        const int64_t rows = std::min<int64_t>(T_enc - row0, nbk * cs);
        ggml_tensor *hg = ggml_view_2d(ctx, h, h->ne[0], rows, h->nb[1], static_cast<size_t>(row0) * h->nb[1]);
        if (rows < nbk * cs) hg = ggml_concat(ctx, hg, zero_pad, 1); // the last block's zero rows
        ggml_tensor *mask = ggml_view_4d(ctx, block_mask, cs, cs, 1, nbk, block_mask->nb[1], block_mask->nb[2],
                                         block_mask->nb[2], static_cast<size_t>(j0) * block_mask->nb[2]);
        ggml_tensor *o = attend_blocks(ctx, ggml_reshape_3d(ctx, hg, hg->ne[0], nbk * cs, 1), nullptr,
                                       ggml_cont(ctx, mask), weights, nh, hd, cs, nbk, pos_rows);
        o = ggml_view_2d(ctx, o, inner, rows, o->nb[1], 0);
        ggml_tensor *a = ops::linear(ctx, o, weights.out_w, weights.out_b); // [d_model, rows]
        // Added into the group's rows of the residual stream in place.
        y = ggml_acc_inplace(ctx, y, a, y->nb[1], y->nb[2], y->nb[3], static_cast<size_t>(row0) * y->nb[1]);
    }
    return y;
}

} // namespace granite_conformer
} // namespace velora
