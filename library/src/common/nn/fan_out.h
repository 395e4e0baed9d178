// Graph operations of our own that spread over the work pool when their graph runs on one thread.
#pragma once

#include "ggml.h"

namespace velora {
namespace ops {

// Parts per pool participant that an operation is cut into: a participant the kernel deschedules
// delays the operation by one part at most.
constexpr int k_parts_per_participant = 4;

// For a custom operation called as thread ith of nth: when the graph runs on one thread (nth == 1)
// inside a fan-out scope wider than 1, computes the whole operation as op(dst, part, parts,
// userdata) for every part over the shared work pool and returns true; otherwise returns false and
// the caller computes its own share. op must split its work by (part, parts) like by (ith, nth).
bool fan_out(ggml_custom_op_t op, ggml_tensor *dst, int nth, void *userdata);

} // namespace ops
} // namespace velora
