// The hyperbolic tangent as a host kernel that the compiler vectorises and as a graph operation that
// uses it on the CPU backend (ggml's own calls the C library once per value).
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace ops {

// y(i) = tanh(x(i)) for n values; y may be x. Within a few units in the last place: an odd series
// below |x| = 0.55, (1 - e)/(1 + e) for e = e^(-2|x|) above, +-1 from |x| = 9.1 on; NaN stays NaN.
void tanh_rows(const float *x, float *y, int64_t n);

// tanh of x in the graph. With `host` (the graph runs on the CPU backend) a contiguous F32 x goes
// through tanh_rows in place, split over the backend's threads; otherwise it is ggml_tanh.
ggml_tensor *tanh_f32(ggml_context *ctx, ggml_tensor *x, bool host);

} // namespace ops
} // namespace velora
