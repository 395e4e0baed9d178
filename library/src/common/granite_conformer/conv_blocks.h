// The granite conformer's convolution module for one sequence, a block of gated channels at a time:
// no whole-sequence tensor of the expanded width sits in the compute buffer.
#pragma once

#include <cstdint>

#include "common/granite_conformer/encoder.h"
#include "ggml.h"

namespace velora {
namespace granite_conformer {

// Gated channels of one block.
constexpr int64_t k_conv_block_channels = 256;

// residual + the convolution module of x [H, T, 1] (layer norm, expansion and gate, depthwise
// convolution at `stride`, folded batch norm, SiLU, second pointwise product), the module a block of
// k_conv_block_channels gated channels at a time, each block's share of the second product added
// into `residual` [H, T_out, 1] in place (T_out at most the convolution's output frames; later ones
// are dropped). `residual` is written: nothing else may read it afterwards. NULL, with no node built,
// unless the graph runs on the CPU backend and the products take the sgemm operation (one sequence,
// 64 frames or more).
ggml_tensor *conv_module_channel_blocks(ggml_context *ctx, ggml_tensor *x, ggml_tensor *residual, const EncBlock &k,
                                        int64_t conv_kernel, int stride);

} // namespace granite_conformer
} // namespace velora
