// Scratch memory of the calling thread for the graph operations of our own: one buffer per thread,
// shared by every operation that thread runs, so that it holds the largest single request only.
#pragma once

#include <cstddef>

namespace velora {
namespace ops {

// At least `floats` floats, valid until the calling thread's next request; their values are left over
// from earlier use.
float *thread_scratch(size_t floats);

} // namespace ops
} // namespace velora
