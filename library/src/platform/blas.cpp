#include "platform/blas.h"

#include <cblas.h>

#include <mutex>

namespace velora {
namespace platform {

namespace {

void in_calling_thread() {
    // The Debian build is OpenBLAS's pthread variant: with one thread its level-3 routines run in
    // the caller, with several every call hands work to one shared pool.
    static std::once_flag serial;
    std::call_once(serial, [] { openblas_set_num_threads(1); });
}

} // namespace

void sgemm_a_bt(int m, int n, int k, const float *a, int lda, const float *b, int ldb, float *c, int ldc, float alpha,
                float beta) {
    in_calling_thread();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void sgemm_a_b(int m, int n, int k, const float *a, int lda, const float *b, int ldb, float *c, int ldc, float beta) {
    in_calling_thread();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
}

} // namespace platform
} // namespace velora
