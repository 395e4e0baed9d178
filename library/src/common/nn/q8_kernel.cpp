#include "common/nn/q8_kernel.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "common/nn/sgemm_kernel.h"
#include "ggml-cpu.h"
#include "ggml.h"

// GCC 12 takes the intrinsics' own undefined-register idiom for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define VELORA_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,fma,f16c")))

namespace velora {
namespace ops {

namespace {

// The micro-kernel's tile: k_mr rows of x by k_nr output columns (two vectors of 16), an int32 and an
// F32 accumulator for each vector.
constexpr int k_mr = 6;
constexpr int64_t k_nr = 32;
// Dot-product steps of four bytes in a block.
constexpr int64_t k_steps = k_q8_block / 4;
// A strip's block: for each step, two vectors of 16 columns by four bytes (the weights plus 128, as
// unsigned bytes), then the 32 columns' scales in F32.
constexpr size_t k_strip_block = static_cast<size_t>(k_steps * 2 * 64 + k_nr * sizeof(float));
// A weight panel is k_kb blocks of K (512 values) by k_nc columns (144 KiB); its strips (18 KiB)
// stay in L1 while a group of k_mc rows of x (their 512 bytes each) stays in L2.
constexpr int64_t k_kb = 16;
constexpr int64_t k_nc = 256;
constexpr int64_t k_mc = 16 * k_mr;
// Rows of x quantized at a time (for each of them the weights are packed again): a bound on the
// thread's buffer of quantized rows.
constexpr int64_t k_rows_quantized = 512;

uint8_t *panel_buffer() {
    struct Aligned {
        void operator()(uint8_t *p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    constexpr size_t bytes = k_strip_block * static_cast<size_t>(k_kb * (k_nc / k_nr));
    thread_local std::unique_ptr<uint8_t[], Aligned> buffer(
        static_cast<uint8_t *>(::operator new[](bytes, std::align_val_t{64})));
    return buffer.get();
}

// The rows of x quantized: per row k signed bytes, and per block its scale and -128 times the sum of
// its bytes (what the unsigned weights add to the block's dot product).
struct QuantizedRows {
    std::vector<int8_t> values;
    std::vector<float> scales;
    std::vector<int32_t> offsets;
};

// Quantizes each row with ggml's own quantizer of a Q8_0 product's other operand, so that the
// blocks are those ggml_mul_mat multiplies.
const QuantizedRows &quantize_rows(const float *x, int64_t ldx, int64_t rows, int64_t k) {
    thread_local QuantizedRows q;
    thread_local std::vector<uint8_t> row;
    const int64_t blocks = k / k_q8_block;
    q.values.resize(static_cast<size_t>(rows * k));
    q.scales.resize(static_cast<size_t>(rows * blocks));
    q.offsets.resize(static_cast<size_t>(rows * blocks));
    row.resize(static_cast<size_t>(blocks) * k_q8_block_bytes);
    const ggml_from_float_t quantize = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float;
    for (int64_t r = 0; r < rows; ++r) {
        quantize(x + r * ldx, row.data(), k);
        for (int64_t b = 0; b < blocks; ++b) {
            const uint8_t *block = row.data() + static_cast<size_t>(b) * k_q8_block_bytes;
            ggml_fp16_t d;
            std::memcpy(&d, block, sizeof(d));
            int8_t *dst = q.values.data() + r * k + b * k_q8_block;
            std::memcpy(dst, block + sizeof(d), k_q8_block);
            int32_t sum = 0;
            for (int64_t i = 0; i < k_q8_block; ++i)
                sum += dst[i];
            q.scales[static_cast<size_t>(r * blocks + b)] = ggml_fp16_to_fp32(d);
            q.offsets[static_cast<size_t>(r * blocks + b)] = -128 * sum;
        }
    }
    return q;
}

// The panel of blocks [b0, b0 + nb) of columns [c0, c0 + nc): strip s, block b at (s nb + b)
// k_strip_block. Columns past nc get zero weights and scales.
void pack_panel(const char *w, size_t col_bytes, int64_t c0, int64_t nc, int64_t b0, int64_t nb, uint8_t *panel) {
    for (int64_t s = 0; s * k_nr < nc; ++s)
        for (int64_t b = 0; b < nb; ++b) {
            uint8_t *dst = panel + static_cast<size_t>(s * nb + b) * k_strip_block;
            float *scales = reinterpret_cast<float *>(dst + k_steps * 128);
            for (int64_t j = 0; j < k_nr; ++j) {
                const int64_t col = s * k_nr + j;
                const char *block = col < nc ? w + (c0 + col) * col_bytes + (b0 + b) * k_q8_block_bytes : nullptr;
                uint8_t *lane = dst + j / 16 * 64 + j % 16 * 4;
                if (block == nullptr) {
                    scales[j] = 0.0f;
                    for (int64_t t = 0; t < k_steps; ++t)
                        std::memset(lane + t * 128, 0x80, 4);
                    continue;
                }
                ggml_fp16_t d;
                std::memcpy(&d, block, sizeof(d));
                scales[j] = ggml_fp16_to_fp32(d);
                for (int64_t t = 0; t < k_steps; ++t) {
                    uint32_t v;
                    std::memcpy(&v, block + sizeof(d) + 4 * t, 4);
                    v ^= 0x80808080u; // signed byte + 128 as an unsigned byte
                    std::memcpy(lane + t * 128, &v, 4);
                }
            }
        }
}

// c (MR x k_nr, ldc; columns masked by m0, m1) = the MR rows of quantized x at a (lda bytes apart,
// their blocks' scales and offsets at da, oa, ldd apart) · nb blocks of the strip b, plus c itself
// when `add`. Full: both halves of the strip, else the first 16 columns alone.
template <int MR, bool Full>
VELORA_VNNI void q8_micro_kernel(int64_t nb, const int8_t *a, int64_t lda, const float *da, const int32_t *oa,
                                 int64_t ldd, const uint8_t *b, float *c, int64_t ldc, bool add, __mmask16 m0,
                                 __mmask16 m1) {
    __m512 lo[MR], hi[MR];
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i)
        lo[i] = hi[i] = _mm512_setzero_ps();
    for (int64_t blk = 0; blk < nb; ++blk, b += k_strip_block) {
        __m512i ilo[MR], ihi[MR];
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i)
            ilo[i] = ihi[i] = _mm512_set1_epi32(oa[i * ldd + blk]);
        const int8_t *ab = a + blk * k_q8_block;
#pragma GCC unroll 8
        for (int64_t t = 0; t < k_steps; ++t) {
            const __m512i w0 = _mm512_load_si512(b + t * 128);
            const __m512i w1 = Full ? _mm512_load_si512(b + t * 128 + 64) : w0;
#pragma GCC unroll 8
            for (int i = 0; i < MR; ++i) {
                int32_t v;
                std::memcpy(&v, ab + i * lda + t * 4, 4);
                const __m512i xv = _mm512_set1_epi32(v);
                ilo[i] = _mm512_dpbusd_epi32(ilo[i], w0, xv);
                if (Full) ihi[i] = _mm512_dpbusd_epi32(ihi[i], w1, xv);
            }
        }
        const float *scales = reinterpret_cast<const float *>(b + k_steps * 128);
        const __m512 s0 = _mm512_load_ps(scales), s1 = Full ? _mm512_load_ps(scales + 16) : s0;
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) {
            const __m512 dx = _mm512_set1_ps(da[i * ldd + blk]);
            lo[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ilo[i]), _mm512_mul_ps(s0, dx), lo[i]);
            if (Full) hi[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(ihi[i]), _mm512_mul_ps(s1, dx), hi[i]);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
        float *row = c + i * ldc;
        if (add) lo[i] = _mm512_add_ps(lo[i], _mm512_maskz_loadu_ps(m0, row));
        _mm512_mask_storeu_ps(row, m0, lo[i]);
        if (Full) {
            if (add) hi[i] = _mm512_add_ps(hi[i], _mm512_maskz_loadu_ps(m1, row + 16));
            _mm512_mask_storeu_ps(row + 16, m1, hi[i]);
        }
    }
}

using Q8MicroKernel = void (*)(int64_t, const int8_t *, int64_t, const float *, const int32_t *, int64_t,
                               const uint8_t *, float *, int64_t, bool, __mmask16, __mmask16);

// The kernel for mr rows of a strip with `cols` columns (the half kernel for 16 or fewer).
template <int... R> Q8MicroKernel kernel_for(int mr, int64_t cols, std::integer_sequence<int, R...>) {
    static constexpr Q8MicroKernel full[] = {q8_micro_kernel<R + 1, true>...};
    static constexpr Q8MicroKernel half[] = {q8_micro_kernel<R + 1, false>...};
    return cols <= 16 ? half[mr - 1] : full[mr - 1];
}

__mmask16 column_mask(int64_t n) { return static_cast<__mmask16>(n >= 16 ? 0xFFFF : n <= 0 ? 0 : (1u << n) - 1); }

// q8_sgemm for at most k_rows_quantized rows, quantized first.
void q8_product(const float *x, int64_t ldx, const char *w, size_t col_bytes, float *out, int64_t ldo, int64_t rows,
                int64_t cols, int64_t k, bool add) {
    const QuantizedRows &q = quantize_rows(x, ldx, rows, k);
    const int64_t blocks = k / k_q8_block;
    uint8_t *panel = panel_buffer();
    for (int64_t c0 = 0; c0 < cols; c0 += k_nc) {
        const int64_t nc = std::min(k_nc, cols - c0);
        for (int64_t b0 = 0; b0 < blocks; b0 += k_kb) {
            const int64_t nb = std::min(k_kb, blocks - b0);
            pack_panel(w, col_bytes, c0, nc, b0, nb, panel);
            const bool accumulate = add || b0 > 0;
            for (int64_t g = 0; g < rows; g += k_mc) {
                const int64_t g1 = std::min(rows, g + k_mc);
                for (int64_t s = 0; s * k_nr < nc; ++s) {
                    const int64_t left = nc - s * k_nr;
                    const __mmask16 m0 = column_mask(left), m1 = column_mask(left - 16);
                    const uint8_t *strip = panel + static_cast<size_t>(s * nb) * k_strip_block;
                    for (int64_t r = g; r < g1; r += k_mr) {
                        const int mr = static_cast<int>(std::min<int64_t>(k_mr, g1 - r));
                        kernel_for(mr, left, std::make_integer_sequence<int, k_mr>{})(
                            nb, q.values.data() + r * k + b0 * k_q8_block, k, q.scales.data() + r * blocks + b0,
                            q.offsets.data() + r * blocks + b0, blocks, strip, out + r * ldo + c0 + s * k_nr, ldo,
                            accumulate, m0, m1);
                    }
                }
            }
        }
    }
}

} // namespace

bool q8_sgemm_available() {
    static const bool vnni = __builtin_cpu_supports("avx512vnni");
    return vnni && packed_sgemm_available();
}

void q8_sgemm(const float *x, int64_t ldx, const char *w, size_t col_bytes, float *out, int64_t ldo, int64_t rows,
              int64_t cols, int64_t k, bool add) {
    if (cols < 1 || k < k_q8_block) return;
    for (int64_t r0 = 0; r0 < rows; r0 += k_rows_quantized)
        q8_product(x + r0 * ldx, ldx, w, col_bytes, out + r0 * ldo, ldo, std::min(k_rows_quantized, rows - r0), cols, k,
                   add);
}

} // namespace ops
} // namespace velora
