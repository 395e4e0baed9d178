// The sgemm operation's own single-threaded product on CPUs with AVX-512: packed weight panels,
// a register-blocked micro-kernel with fused multiply-adds, the products blocked along K, N and the
// rows for the caches. Elsewhere the operation calls the platform's BLAS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velora {
namespace ops {

// The weight side of a product or convolution in a graph tensor: per output column, `taps` values
// per input channel (1 for a product, a kernel's taps for a convolution), F32 or F16, col_bytes apart.
struct WeightColumns {
    const char *data;
    size_t col_bytes;
    int64_t taps;
    bool f16;
};

// A right-hand matrix given as rows: row i (one value of K) holds the columns' values, F32 or F16,
// row_bytes apart.
struct RowsMatrix {
    const char *data;
    size_t row_bytes;
    bool f16;
};

// Whether the running CPU has the instructions packed_sgemm needs (AVX-512 F, BW, VL and FMA) and
// the kernel is not turned off by force_sgemm_fallback.
bool packed_sgemm_available();

// Test seam: while `force` holds, packed_sgemm_available() is false in this process, so the products
// take the BLAS fallback that CPUs without AVX-512 run. Weights loaded meanwhile are laid out for it.
void force_sgemm_fallback(bool force);

// out (rows x cols, ldo) = sum over taps t of X_t · W_t^T, plus out itself when `add`; X_t (rows x k)
// at x + t tap_step with rows ldx apart, W_t tap t of w's columns [0, cols), widened to F32 while it
// is packed. Runs in the calling thread; only where packed_sgemm_available().
void packed_sgemm(const float *x, int64_t ldx, int64_t tap_step, const WeightColumns &w, float *out, int64_t ldo,
                  int64_t rows, int64_t cols, int64_t k, bool add);

// out (rows x cols, ldo) = X · B, plus out itself when `add`; X (rows x k) rows ldx apart, B (k x cols)
// given as rows. Runs in the calling thread; only where packed_sgemm_available().
void packed_sgemm_rows(const float *x, int64_t ldx, const RowsMatrix &b, float *out, int64_t ldo, int64_t rows,
                       int64_t cols, int64_t k, bool add);

// Rows of a product that lie at one stride: `rows` rows of x from `x`, ldx apart, into `out`, ldo apart.
struct RowGroup {
    const float *x;
    float *out;
    int64_t rows;
};

// For every group, out = sum over taps t of X_t · W_t^T (every output overwritten): X_t the group's
// rows offset by tap_offsets[t] floats, W_t tap t of w's columns [0, cols) (w.taps taps per K value),
// rows ldx apart, results ldo apart. The weights are packed once for all the groups: a 2-D
// convolution's output rows are groups, its kernel's taps the taps. Runs in the calling thread;
// only where packed_sgemm_available().
void packed_sgemm_groups(const RowGroup *groups, int64_t n_groups, int64_t ldx, const int64_t *tap_offsets,
                         const WeightColumns &w, int64_t ldo, int64_t cols, int64_t k);

} // namespace ops
} // namespace velora
