// Block self-attention of the granite conformer encoders: the sequence is cut into blocks of
// ctx_size frames, attention runs inside each block, and relative positions enter through a learned
// table of key-side embeddings selected by clipped distance. Includes the pre-norm and the output
// projection; the caller adds the residual.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace granite_conformer {

struct ShawAttnWeights {
    ggml_tensor *norm_attn_w = nullptr;
    ggml_tensor *norm_attn_b = nullptr; // optional
    ggml_tensor *q_w = nullptr;         // [d_model, H x head_dim]
    ggml_tensor *kv_w = nullptr;        // [d_model, 2 x H x head_dim]: keys first, then values
    ggml_tensor *rel_pos_emb = nullptr; // one row of head_dim values per clipped distance
    ggml_tensor *out_w = nullptr;
    ggml_tensor *out_b = nullptr; // optional
};

// x: [d_model, T_enc, B]. zero_pad: [d_model, n_blocks x ctx_size - T_enc] zeros, needed only when the
// blocks overrun the sequence. pos_rows (I32, 2 x ctx_size - 1: the table row for key offset
// k - (ctx_size - 1)) or, when NULL, dist_idx (I32 [ctx_size, ctx_size], entry i x ctx_size + j for
// query i and key j) select the position rows. block_mask: F32 [ctx_size, ctx_size, n_blocks x B],
// added to the scores of each block. Returns [d_model, T_enc, B], or NULL (error logged) when the
// padding is missing.
ggml_tensor *shaw_block_attn(ggml_context *ctx, ggml_tensor *x, ggml_tensor *zero_pad, ggml_tensor *dist_idx,
                             ggml_tensor *block_mask, const ShawAttnWeights &weights, int n_heads, int head_dim,
                             int ctx_size, int n_blocks, int T_enc, float eps, ggml_tensor *pos_rows);

// Blocks a group of shaw_block_attn_residual takes for a sequence of n_blocks blocks: at least
// k_shaw_min_group_blocks, and no more than k_shaw_max_groups groups.
constexpr int k_shaw_min_group_blocks = 2;
constexpr int k_shaw_max_groups = 8;
int shaw_group_blocks(int n_blocks);

// x + shaw_block_attn(x) (pos_rows given, dist_idx NULL) for one sequence x [d_model, T_enc, 1]: the
// blocks a group at a time, each group's projections, position scores and attention built apart
// and its output projection added into the group's rows of x in place, so that one group's scores
// and not the whole sequence's sit in the compute buffer. x is written: nothing else may read it
// after this. A batch (B > 1) takes ggml_add(x, shaw_block_attn(...)). NULL when the padding is
// missing (logged).
ggml_tensor *shaw_block_attn_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *zero_pad, ggml_tensor *block_mask,
                                      const ShawAttnWeights &weights, int n_heads, int head_dim, int ctx_size,
                                      int n_blocks, int T_enc, float eps, ggml_tensor *pos_rows);

} // namespace granite_conformer
} // namespace velora
