// The gated linear unit of a convolution module with the transpose that follows it, in one pass.
#pragma once

#include "ggml.h"

namespace velora {
namespace ops {

// h [2 D, T, B] (channels innermost) -> [T, D, B]: out(t, c) = h(c, t) * sigmoid(h(c + D, t)), the
// first half of the channels gated by the second and laid out time-major. A host kernel reading h
// once, for a contiguous F32 h on the CPU backend (`host`); NULL otherwise.
ggml_tensor *glu_transposed(ggml_context *ctx, ggml_tensor *h, bool host);

// 1 / (1 + e^-x) without overflow on either side.
float sigmoid(float x);

} // namespace ops
} // namespace velora
