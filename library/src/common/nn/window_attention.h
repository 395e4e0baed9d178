// Attention inside windows: the queries of each window attend to that window's keys and values only.
#pragma once

#include "ggml.h"

namespace velora {
namespace ops {

// Attention of q [heads x d, n_q, n_w] over k and v [heads x d, n_k, n_w] inside each of n_w windows,
// without a mask, by the softmax form (scale 1 / sqrt(d)); [heads x d, n_q, n_w]. `name` prefixes the
// intermediate tensors' names.
ggml_tensor *window_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int heads, int d,
                              const char *name);

} // namespace ops
} // namespace velora
