// Layer norm over dimension 0 with its scale and shift, as one operation of our own on the CPU
// backend: ggml's norm, multiplication and addition take three passes over the rows.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace ops {

// y = (x - mean) / sqrt(variance + eps) * w + b for each row of n values (the mean and the variance
// of the centred values summed in double precision); b may be NULL. y may not alias x.
void layer_norm_row(const float *x, const float *w, const float *b, float eps, int64_t n, float *y);

// The layer norm of x over dimension 0, times w, plus b when given. With `host` (the graph runs on the
// CPU backend), a contiguous F32 x and F32 w and b of x's row width, one pass per row over the
// backend's threads; otherwise ggml_norm, ggml_mul and ggml_add.
ggml_tensor *layer_norm_affine(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps, bool host);

} // namespace ops
} // namespace velora
