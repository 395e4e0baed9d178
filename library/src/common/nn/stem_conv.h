// The subsampling stem's convolutions on the CPU backend as graph operations of our own, with the
// bias added in the same pass: ggml's direct 2-D kernels are scalar, and its im2col paths copy the
// activations two or three times over before the product.
#pragma once

#include "ggml.h"

namespace velora {
namespace ops {

// y [OW, OH, C, B] = the 2-D convolution of x [W, H, Cx, B] (F32, contiguous) with kernel
// [KW, KH, 1, C] (F16 or F32, contiguous) at stride `stride` and `pad` zeros on every side, plus
// bias [C] (F32, or NULL): with Cx == 1 every output channel reads the one input channel (a stem's
// first convolution), with Cx == C output channel c reads input channel c (depthwise). NULL unless
// `host` and the shapes fit, so that the caller builds its ggml form instead.
ggml_tensor *conv_2d_channelwise(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *bias, ggml_tensor *x, int stride,
                                 int pad, bool host);

// y = conv_2d_channelwise(relu(conv_2d_channelwise(x, k0, b0, 2, pad)) * m, k1, b1, 2, pad), the same
// values, without the first convolution's output in the graph: x [W, H, 1, B], k0 and k1 [KW, KH, 1,
// C]. With `mask`, *mask receives m, a new F32 input [1, H', 1, B] of one value per row of the first
// convolution's output; without, m is 1. Each thread holds one channel's plane of the first
// convolution at a time. NULL (and *mask untouched) unless `host` and the shapes fit.
ggml_tensor *conv_2d_stem_pair(ggml_context *ctx, ggml_tensor *k0, ggml_tensor *b0, ggml_tensor *k1, ggml_tensor *b1,
                               ggml_tensor *x, ggml_tensor **mask, int pad, bool host);

// y [W, H, C_out, B] = the 1 x 1 convolution of x [W, H, C_in, B] (F32, contiguous) with kernel
// [1, 1, C_in, C_out] (F16 or F32, contiguous) plus bias [C_out] (F32, or NULL), as one product per
// batch entry over the channels-outermost layout. NULL unless `host` and the shapes fit.
ggml_tensor *conv_2d_pointwise(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *bias, ggml_tensor *x, bool host);

// The same convolution written over x, for C_in = C_out and an x that only this operation reads (the
// result of another operation, not a view, input or output): the graph holds one of the two. NULL
// where it does not fit.
ggml_tensor *conv_2d_pointwise_inplace(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *bias, ggml_tensor *x,
                                       bool host);

} // namespace ops
} // namespace velora
