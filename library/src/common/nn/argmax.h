// The index of each row's largest value, ties to the lowest index, as a graph operation.
#pragma once

#include "ggml.h"

namespace velora {
namespace ops {

// I32 [rows]: for each row of x (F32, [n, rows]) the index of its largest value; of equal values the
// lowest index wins, as the host decoders choose. `host` says that the graph runs on the CPU backend
// (see on_host in common/nn/gelu.h); then a contiguous x goes through our own kernel, split over the backend's threads.
// Otherwise it is ggml's argmax, whose ties go to the highest index.
ggml_tensor *argmax_lowest(ggml_context *ctx, ggml_tensor *x, bool host);

// The same rule on any backend, from ggml's own operations: each row's maxima are marked and weighted
// by a ramp that falls with the index, and the arg-max of that is unique. x is F32 [n, rows...].
ggml_tensor *argmax_lowest_portable(ggml_context *ctx, ggml_tensor *x);

} // namespace ops
} // namespace velora
