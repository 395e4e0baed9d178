// Single-precision matrix products (the platform's BLAS).
#pragma once

namespace velora {
namespace platform {

// C (m x n) = A (m x k) * B (n x k) transposed; all row-major with the given leading dimensions.
void sgemm_a_bt(int m, int n, int k, const float *a, int lda, const float *b, int ldb, float *c, int ldc);

} // namespace platform
} // namespace velora
