// Scratch memory of the calling thread for the graph operations of our own: one buffer per thread,
// shared by every operation that thread runs.
#pragma once

#include <cstddef>

namespace velora {
namespace ops {

// The floats of scratch each of an operation's `nth` threads has: 768 KiB shared among them, at
// least 128 KiB each (more threads, smaller blocks).
size_t thread_scratch_share(int nth);

// The calling thread's scratch of thread_scratch_share(nth) floats, valid until its next call with
// fewer threads; the values are left over from earlier use. Pages the thread never writes stay
// unused.
float *thread_scratch(int nth);

} // namespace ops
} // namespace velora
