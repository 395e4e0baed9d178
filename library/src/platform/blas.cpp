#include "platform/blas.h"

#include <cblas.h>

namespace velora {
namespace platform {

void sgemm_a_bt(int m, int n, int k, const float *a, int lda, const float *b, int ldb, float *c, int ldc) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

} // namespace platform
} // namespace velora
