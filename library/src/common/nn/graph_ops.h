// The generic graph operations every graph builder shares (namespace velora::ops): names, layer norm,
// linear layers and F32-accumulating matrix products, convolutions computed through im2col, bias and
// folded batch-norm application and the relative shift of attention scores. They only add operations
// to the caller's context.
#pragma once

#include "ggml.h"

namespace velora {
namespace ops {

// w · x with F32 accumulation; a large product with a weight in a CPU buffer takes the sgemm
// operation (see mul_mat_sgemm).
ggml_tensor *mul_mat_acc32(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x);

// w · x + b, the bias skipped when NULL.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b);

// x * w + b over dimension 0; each of w and b skipped when NULL.
ggml_tensor *scale_shift(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b);

// A tensor of the given shape filled with `value` (an F32 leaf computed in the graph).
ggml_tensor *filled(ggml_context *ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, float value);

// Sets the graph name of t (when both are given) and returns t.
ggml_tensor *named(ggml_tensor *t, const char *name);

// A named graph input of the given type and shape.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                   const char *name);

// ggml_norm (epsilon 1e-5) over dimension 0, times w, plus b when given; one pass per row on the CPU
// backend (layer_norm_affine).
ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b);

// Pad-and-reshape relative shift of scores [a, b, c, d].
ggml_tensor *rel_shift(ggml_context *ctx, ggml_tensor *x);

// 2-D convolution through an F32 im2col; kernel [KW, KH, IC, OC], input [W, H, IC, N] -> [OW, OH, OC, N].
ggml_tensor *conv_2d_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0, int p1,
                         int d0, int d1);

// 1-D convolution through im2col; kernel [K, IC, OC], input [L, IC, N] -> [OL, OC, N].
ggml_tensor *conv_1d_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int p0, int d0);

// Depthwise 2-D convolution through im2col; kernel with KW x KH taps per channel, input [W, H, C, N]
// -> [OW, OH, C, N].
ggml_tensor *conv_2d_dw_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0, int p1,
                            int d0, int d1);

// ggml_conv_2d_dw_direct with the kernel cast to F32 when needed.
ggml_tensor *conv_2d_dw_direct_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0,
                                   int p1, int d0, int d1);

// Depthwise 1-D convolution over time of an input [T, C, B] -> [OL, C, B].
ggml_tensor *conv_1d_dw_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int p0, int d0);

// x * scale + shift per channel, channels on dimension 1.
ggml_tensor *fused_batch_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *scale, ggml_tensor *shift);

// x + bias per channel, channels on dimension 2 (2-D convolution outputs); x unchanged without bias.
ggml_tensor *add_conv_bias(ggml_context *ctx, ggml_tensor *x, ggml_tensor *bias);

} // namespace ops
} // namespace velora
