// The sgemm operation's product for Q8_0 weights on CPUs with AVX-512 VNNI: the rows of x quantized
// to 8 bits per block of 32 as ggml quantizes the other operand of a Q8_0 product, the weights
// repacked per panel for integer dot products (vpdpbusd), one int32 sum per block and pair scaled by
// the two block scales into an F32 sum. Elsewhere the product is ggml_mul_mat.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velora {
namespace ops {

// Values per Q8_0 block, and the bytes of one (an F16 scale, then 32 signed bytes).
constexpr int64_t k_q8_block = 32;
constexpr size_t k_q8_block_bytes = 34;

// Whether the running CPU has what q8_sgemm needs (packed_sgemm_available() and AVX-512 VNNI); false
// while force_sgemm_fallback holds.
bool q8_sgemm_available();

// out (rows x cols, ldo) = X · W^T, plus out itself when `add`: X (rows x k) F32 rows ldx apart, W's
// columns [0, cols) Q8_0 rows of k values (k a multiple of 32) col_bytes apart. Each product of a
// block of x and a block of W is an exact integer sum times both scales, summed over the blocks in
// F32: ggml's Q8_0 product up to the order of the sums. Runs in the calling thread; only where
// q8_sgemm_available().
void q8_sgemm(const float *x, int64_t ldx, const char *w, size_t col_bytes, float *out, int64_t ldo, int64_t rows,
              int64_t cols, int64_t k, bool add);

} // namespace ops
} // namespace velora
