// Grouped-query attention of a decoder's new tokens over a key/value cache whose values are stored
// transposed (positions fastest), as self- or cross-attention: one block for every decoder that
// keeps its cache in that layout.
#pragma once

#include "ggml.h"

namespace velora {
namespace ops {

// softmax(scale k · q + mask) v for q [Dh, E, H], keys k [Dh, Tk, G] and transposed values
// vt [Tk, Dh, G] (views allowed), H a multiple of G: query head h reads key/value head
// h / (H / G). The mask [Tk, >= E] is additive (NULL for none). Result [Dh x H, E], heads of one
// token side by side.
ggml_tensor *cached_gqa_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *vt, ggml_tensor *mask,
                                  float scale);

} // namespace ops
} // namespace velora
