// Pieces shared by the whisper graph builders: projections, multi-head attention, the feed-forward
// block and checked graph creation.
#pragma once

#include "ggml.h"

namespace velora {
namespace whisper {
namespace detail {

// w · x, plus b when given.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b);

// (D, T) as (head_dim, T, heads): a permuted view.
ggml_tensor *split_heads(ggml_context *ctx, ggml_tensor *x, int n_heads);

// Multi-head attention of q (head_dim, Tq, heads) over k and v (head_dim, Tkv, heads), which may be
// strided views, through ops::attention; `mask` (Tkv, Tq; F16, or NULL) is additive, `host` says
// that the graph runs on the CPU backend, `cont_kv` that k and v are permuted copies rather than
// cache views. Result (D, Tq), before the output projection; intermediate tensors are named after
// `prefix`.
ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask, bool flash,
                    bool host, bool cont_kv, const char *prefix);

// x + fc2(GELU(fc1(LN(x)))).
ggml_tensor *ffn_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                          ggml_tensor *fc1_w, ggml_tensor *fc1_b, ggml_tensor *fc2_w, ggml_tensor *fc2_b,
                          const char *prefix);

// ffn_residual over a whole window whose x nothing else reads afterwards. On the CPU backend a long
// window's hidden layer goes in two halves of time, fc2 of each added into x in place, so that half of
// the hidden activations exist at a time.
ggml_tensor *ffn_residual_window(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                                 ggml_tensor *fc1_w, ggml_tensor *fc1_b, ggml_tensor *fc2_w, ggml_tensor *fc2_b,
                                 const char *prefix);

// A view of `n` rows of `row` elements of a 1-D cache tensor, starting at row `first`.
ggml_tensor *cache_rows(ggml_context *ctx, ggml_tensor *cache, int64_t row, int64_t first, int64_t n);

} // namespace detail
} // namespace whisper
} // namespace velora
