// The gated linear unit of a convolution module with the transpose that follows it, in one pass.
#pragma once

#include <cstdint>
#include <functional>

#include "ggml.h"

namespace velora {
namespace ops {

// h [2 D, T, B] (channels innermost) -> [T, D, B]: out(t, c) = h(c, t) * sigmoid(h(c + D, t)), the
// first half of the channels gated by the second and laid out time-major. A host kernel reading h
// once, for a contiguous F32 h on the CPU backend (`host`); NULL otherwise.
ggml_tensor *glu_transposed(ggml_context *ctx, ggml_tensor *h, bool host);

// glu_transposed of a pointwise expansion a block of `rows` frames at a time: x [K, T, 1], `expand`
// the expansion of a block of x's frames (a [K, n] view) to h [2 D, n]. Returns [T, D, 1], each
// block's gated rows added into it in place, so that one block's h and not the sequence's sits in
// the compute buffer. NULL unless `host`, x holds more than `rows` frames of one sequence and every
// block's h takes glu_transposed.
ggml_tensor *glu_transposed_rows(ggml_context *ctx, ggml_tensor *x, int64_t rows, bool host,
                                 const std::function<ggml_tensor *(ggml_tensor *)> &expand);

// The same gate without the transpose, channels kept innermost: x [K, T, 1], `expand` as above;
// returns [D, T], out(c, t) = h(c, t) * sigmoid(h(c + D, t)), each block's rows written into it in
// place. NULL unless `host`, x holds more than `rows` frames of one sequence and every block's h is a
// contiguous F32 [2 D, n].
ggml_tensor *glu_rows(ggml_context *ctx, ggml_tensor *x, int64_t rows, bool host,
                      const std::function<ggml_tensor *(ggml_tensor *)> &expand);

// 1 / (1 + e^-x) without overflow on either side.
float sigmoid(float x);

} // namespace ops
} // namespace velora
