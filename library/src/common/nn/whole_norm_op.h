// Normalisation over every value of a tensor (a GroupNorm with one group over channels and frames),
// then a scale and shift per channel, as two host passes: ggml's group norm takes three passes and
// the scale and shift two more.
#pragma once

#include "ggml.h"

namespace velora {
namespace ops {

// (x - mean) / sqrt(variance + eps) * w + b over all values of x [C, ...] (channels on dimension 0),
// w and b F32 [C]. With `host` (the graph runs on the CPU backend) and a contiguous F32 x: the sums
// of fixed parts of x (the same sums whatever the thread count), then one normalising pass;
// otherwise ggml's group norm, mul and add.
ggml_tensor *whole_norm_affine(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps, bool host);

} // namespace ops
} // namespace velora
