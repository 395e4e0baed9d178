// The arg-max of each row of a linear layer's output without the whole output in memory.
#pragma once

#include "ggml.h"

namespace velora {
namespace ops {

// I32 [rows]: for each row of x (F32 [K, rows]) the index of the largest value of w · x + b (w F16 or
// F32 [K, N] with contiguous rows, b F32 [N] or NULL), of equal values the lowest index, as
// argmax_lowest of ops::linear gives. The products go a slice of columns at a time through the
// packed sgemm, each thread's rows against every slice, so that only a slice's scores sit in memory.
// NULL unless `host`, the packed sgemm is available and the shapes fit.
ggml_tensor *linear_argmax(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, bool host);

} // namespace ops
} // namespace velora
