// The first two dimensions of a tensor swapped into a contiguous copy, as a blocked host kernel: ggml's
// copy of a transposed view moves one value at a time through memcpy.
#pragma once

#include "ggml.h"

namespace velora {
namespace ops {

// ggml_cont(ggml_transpose(x)) for x of up to four dimensions ([A, B, C, D] -> [B, A, C, D]). With
// `host` (the graph runs on the CPU backend) and a contiguous F32 x, blocks of 32 x 32 values are
// copied plane by plane over the backend's threads; otherwise it is ggml's own copy.
ggml_tensor *transposed_copy(ggml_context *ctx, ggml_tensor *x, bool host);

} // namespace ops
} // namespace velora
