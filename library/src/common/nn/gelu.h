// The exact (erf) GELU, 0.5 x (1 + erf(x / sqrt 2)), as a host kernel that the compiler vectorises
// and as a graph operation that uses it on the CPU backend.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace ops {

// y(i) = GELU(x(i)) for n values; y may be x. Single-precision accurate: erfc(|x|/sqrt 2) comes from
// a rational approximation with a relative error below 1.2e-7 on the whole line, so the negative side,
// where 1 + erf cancels, keeps its relative precision as well.
void gelu_erf_rows(const float *x, float *y, int64_t n);

// GELU of x in the graph. `host` says that the graph runs on the CPU backend (see on_host); then a
// contiguous F32 x goes through gelu_erf_rows in place, split over the backend's threads. Otherwise,
// or for any other x, it is ggml's own erf GELU.
ggml_tensor *gelu_erf(ggml_context *ctx, ggml_tensor *x, bool host);

// GELU(x + bias) in the graph, bias (F32, one value per index of x's dimension `channel_dim`)
// broadcast over the other dimensions: a convolution's bias and activation. On the host, for a
// contiguous F32 x, one pass in place (the bias added as each value is read); otherwise ggml's add
// followed by gelu_erf.
ggml_tensor *bias_gelu_erf(ggml_context *ctx, ggml_tensor *x, ggml_tensor *bias, int channel_dim, bool host);

// Whether a weight lives in a CPU buffer, so that the graph reading it runs on the CPU backend.
// False for NULL or an unallocated tensor.
bool on_host(const ggml_tensor *weight);

} // namespace ops
} // namespace velora
