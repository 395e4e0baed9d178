// Pieces shared by the transformer decoder graphs: inputs, the embedding, the attention over cache views,
// the feed-forward and the tied head.
#pragma once

#include <cstdint>

#include "common/decode/encdec_kv_cache.h"
#include "common/transformer_decoder/weights.h"
#include "ggml.h"

namespace velora {
namespace transformer_decoder {
namespace detail {

ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                   const char *name);

// Token rows plus position rows, then the embedding norm; the three are graph outputs.
ggml_tensor *embed(ggml_context *ctx, const DecoderView &w, ggml_tensor *ids, ggml_tensor *pos);

// A view of n rows per head of one layer's slice of a cache tensor, (head_dim, n, heads, S), for S
// sequences of `rows` rows each starting at element `first_row` x H of the tensor.
ggml_tensor *head_view(ggml_context *ctx, ggml_tensor *cache, int64_t H, int n_heads, int64_t n, int64_t rows,
                       int64_t S, int64_t first_row);

// Multi-head attention of q (H, n, S) over head views k and v; the result (H, n x S) before the
// output projection.
ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask, int n_heads,
                    bool flash, bool host, const char *prefix);

// x + ff_out(act(ff_in(norm_ff(x)))), act ReLU or SiLU; `branch` gets the added term.
ggml_tensor *feed_forward(ggml_context *ctx, const DecoderBlock &b, const DecoderConfig &c, ggml_tensor *x,
                          ggml_tensor **branch = nullptr);

// Final norm, the head projection plus its bias: the raw logits.
ggml_tensor *head(ggml_context *ctx, const DecoderView &w, ggml_tensor *x);

bool decoder_bound(const DecoderView &w, const DecoderConfig &c);

} // namespace detail
} // namespace transformer_decoder
} // namespace velora
