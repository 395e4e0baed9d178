// Large matrix products on the CPU backend as a graph operation of our own over single-threaded
// sgemm: each of the backend's threads computes one tile of the result.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace ops {

// Rows of x (all dimensions past the first) from which a product takes the sgemm operation; below,
// ggml's own kernels (vector products for decoder steps) are as fast.
constexpr int64_t k_sgemm_min_rows = 64;

// Whether w · x can take the sgemm operation: an F16 or F32 w with contiguous rows (or a Q8_0 w where
// q8_sgemm_available(), multiplied as ggml multiplies Q8_0 up to the order of sums), an F32 x with
// contiguous rows and any other strides, batches of x that ggml's broadcasting maps onto w's, at
// least k_sgemm_min_rows rows per product (all rows of a 2-D w and a 2-D or contiguous x make one)
// and sizes that sgemm's integer arguments hold.
bool sgemm_fits(const ggml_tensor *w, const ggml_tensor *x);

// w · x (w [K, N], x [K, M, ...] -> F32 [N, M, ...]) with F32 accumulation. With `host` (the graph
// runs on the CPU backend) and sgemm_fits, the product is the sgemm operation (an F16 w widened to
// F32 inside it, a block at a time per thread); otherwise it is ggml_mul_mat.
ggml_tensor *mul_mat_sgemm(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, bool host);

// As mul_mat_sgemm, with the sgemm operation from one row of x on: a product whose F16 weights must
// not round x to F16 (as ggml_mul_mat does) at any row count.
ggml_tensor *mul_mat_sgemm_any_rows(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, bool host);

// Rows [row0, row0 + M) of y += w · x + b, in place: y a contiguous F32 [N, rows] tensor, x a 2-D
// [K, M] that sgemm_fits takes with w, b an F32 [N] or NULL. Returns a view of all of y after the
// addition (a later addition into other rows takes it as its y), or NULL unless `host` and the
// inputs fit.
ggml_tensor *mul_mat_sgemm_add_rows(ggml_context *ctx, ggml_tensor *y, int64_t row0, ggml_tensor *w, ggml_tensor *x,
                                    ggml_tensor *b, bool host);

// 1-D convolution of x (C_in, T), channels innermost as projections lay out time steps, with a
// kernel [K, C_in, C_out] (F16 or F32), stride s and `pad` zeros on each side: F32 (C_out, T_out) as
// K shifted sgemm products, without im2col or transposes. NULL unless `host`, x is a contiguous F32
// 2-D tensor of the kernel's channels and there are at least k_sgemm_min_rows output steps.
ggml_tensor *conv_1d_rows_sgemm(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int stride, int pad, bool host);

// As above, from `min_steps` output steps on (at least one): a stream's few new frames.
ggml_tensor *conv_1d_rows_sgemm(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int stride, int pad, bool host,
                                int64_t min_steps);

// 2-D convolution of a channels-innermost x [C_in, W, H, N] (padded already) with a kernel [KW, KH,
// C_in, C_out] (F16 or F32) at `stride` along W and H: F32 [C_out, OW, OH, N], OW = (W - KW) / stride
// + 1 (OH alike), as KW x KH shifted products over the channels for each output row, without im2col.
// NULL unless `host`, the packed kernel is there, x is a contiguous F32 tensor of the kernel's
// channels at least one kernel wide and high.
ggml_tensor *conv_2d_rows_sgemm(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int stride, bool host);

// The tile of an n x m result that thread `ith` of `nth` computes: columns [n0, n1) in whole
// blocks of 16 and rows [m0, m1). The tiles cover the result once; a thread may get an empty tile.
struct SgemmTile {
    int64_t n0, n1, m0, m1;
};
SgemmTile sgemm_tile(int64_t n, int64_t m, int ith, int nth);

} // namespace ops
} // namespace velora
