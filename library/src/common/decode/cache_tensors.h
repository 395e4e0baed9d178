// The allocation every decoder cache shares: 1-D tensors of one element type in a context and a
// backend buffer of their own, cleared to zero, so that compute contexts can be reset around them.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace velora {
namespace decode {

struct CacheTensorSpec {
    const char *name;
    int64_t n; // elements
};

// On success ctx and buffer hold the tensors, out[i] is the tensor of specs[i], and true is returned.
// On failure nothing is kept (ctx and buffer NULL, out empty) and "<tag>: ggml_init failed" or
// "<tag>: buffer alloc failed" is logged.
bool alloc_cleared_tensors(ggml_backend_t backend, ggml_type type, const std::vector<CacheTensorSpec> &specs,
                           const char *tag, ggml_context *&ctx, ggml_backend_buffer_t &buffer,
                           std::vector<ggml_tensor *> &out);

// A tensor of up to four dimensions (fastest first; unused sizes 1).
struct CacheTensorShape {
    const char *name;
    int64_t ne[4];
};

// The same allocation for tensors of the given shapes.
bool alloc_cleared_shaped_tensors(ggml_backend_t backend, ggml_type type, const std::vector<CacheTensorShape> &specs,
                                  const char *tag, ggml_context *&ctx, ggml_backend_buffer_t &buffer,
                                  std::vector<ggml_tensor *> &out);

} // namespace decode
} // namespace velora
