// The depthwise convolution of a convolution module on channels-innermost frames, with the folded
// batch norm and the SiLU after it, in one pass.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace ops {

// x [C, T] (channels innermost), kernel [K, 1, C] (F16 or F32), scale and shift F32 [C]: frames
// [t0, t0 + n) of y(c, t) = silu(scale(c) sum_k kernel(k, c) x(c, t + k - pad) + shift(c)), frames
// outside x zero, as F32 [C, n]. NULL unless `host`, x is a contiguous F32 2-D tensor of the
// kernel's channels, the kernel is contiguous and the frames lie within the T + 2 pad - K + 1 of y.
ggml_tensor *depthwise_scale_silu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *scale,
                                  ggml_tensor *shift, int pad, int64_t t0, int64_t n, bool host);

} // namespace ops
} // namespace velora
