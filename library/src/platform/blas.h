// Single-precision matrix products (the platform's BLAS).
#pragma once

namespace velora {
namespace platform {

// C (m x n) = alpha A (m x k) * B (n x k) transposed + beta C; all row-major with the given leading
// dimensions.
// Computed in the calling thread: the first call holds the BLAS library to one thread for the whole
// process, so that calls made from the tensor library's workers run side by side instead of each
// starting a pool of its own. Safe to call from several threads at once.
void sgemm_a_bt(int m, int n, int k, const float *a, int lda, const float *b, int ldb, float *c, int ldc,
                float alpha = 1.0f, float beta = 0.0f);

// C (m x n) = A (m x k) * B (k x n) + beta C; otherwise as sgemm_a_bt.
void sgemm_a_b(int m, int n, int k, const float *a, int lda, const float *b, int ldb, float *c, int ldc,
               float beta = 0.0f);

} // namespace platform
} // namespace velora
