// Products of a weight matrix with a few rows (decoder steps) as a graph operation of our own that
// deals the rows of the weight matrix out in parts: over ggml's threads when the graph runs on
// several, over the work pool when it runs on one thread inside a fan-out scope.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace ops {

// Multiply-adds per row of x (the weight matrix's size) from which a few-row product takes the
// operation; below, a product is too short to spread.
constexpr int64_t k_mat_vec_min_work = 1 << 18;

// Whether w · x can take the operation: a 2-D w with contiguous rows of a type the CPU backend has
// a vector product for, an F32 x with contiguous rows of w's width, 2-D or contiguous, fewer rows
// than the sgemm operation takes, and a w of at least k_mat_vec_min_work elements.
bool mat_vec_fits(const ggml_tensor *w, const ggml_tensor *x);

// w · x (w [K, N], x [K, M, ...] -> F32 [N, M, ...]) with F32 accumulation: with `host` (the graph
// runs on the CPU backend) and mat_vec_fits, the operation; otherwise mul_mat_sgemm.
ggml_tensor *mul_mat_vec(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, bool host);

} // namespace ops
} // namespace velora
