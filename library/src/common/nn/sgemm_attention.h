// Attention over long windows on the CPU backend as a graph operation of our own: per head and
// block of queries, softmax(scale q k^T + mask) v through single-threaded sgemm, block of keys by
// block with a running softmax, so that one block's scores at a time sit in the thread's scratch.
// Unmasked heads whose value width is no multiple of 16 take the queries as columns
// (column_attention.h).
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace ops {

// Queries from which attention takes the sgemm operation.
constexpr int64_t k_attention_min_queries = 64;

// Whether an additive attention mask has a type (F16 or F32) and a shape [Tk, >= Tq, 1 or H, 1 or B]
// the attention operations read.
bool attention_mask_fits(const ggml_tensor *mask, int64_t n_kv, int64_t n_q, int64_t heads, int64_t batches);

// Whether the sgemm operation takes q [d, Tq, H, B], k [d, Tk, Hkv, B], v [dv, Tk, Hkv, B] and the
// optional additive mask [Tk, >= Tq, 1 or H, 1 or B]: an F32 q, k and v both F32 or both F16 (F16
// blocks widened to F32 as they are read), an F16 or F32 mask, all with contiguous rows and any
// other strides (views of projections split into heads, cache views), H a multiple of Hkv (query
// head h reads key/value head h / (H / Hkv)), at least k_attention_min_queries queries and sizes
// that sgemm's integer arguments hold.
bool attention_sgemm_fits(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask);

// As above, from `min_queries` queries on (at least one) in place of k_attention_min_queries.
bool attention_sgemm_fits(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask,
                          int64_t min_queries);

// softmax(scale q k^T + mask) v as F32 [dv, H, Tq, B] (the layout of ggml_flash_attn_ext), or NULL
// when attention_sgemm_fits refuses the inputs.
ggml_tensor *attention_sgemm(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                             float scale);

// As above, taking the inputs from `min_queries` queries on (see attention_sgemm_fits).
ggml_tensor *attention_sgemm(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                             float scale, int64_t min_queries);

} // namespace ops
} // namespace velora
