#include "common/nn/sgemm_kernel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <immintrin.h>

// GCC 12 takes the intrinsics' own undefined-register idiom for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define VELORA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,fma,f16c")))

namespace velora {
namespace ops {

namespace {

// The micro-kernel's tile: k_mr rows of x by k_nr output columns (two vectors of 16) held in 28
// accumulators.
constexpr int k_mr = 14;
constexpr int64_t k_nr = 32;
// A weight panel is k_kc of K by k_nc columns (256 KiB); its strips of k_nr columns (32 KiB) stay in
// L1 while a block of k_mc rows of x (the rows' k_kc values, 112 KiB) stays in L2.
constexpr int64_t k_kc = 256;
constexpr int64_t k_nc = 256;
constexpr int64_t k_mc = 8 * k_mr;

float *panel_buffer() {
    struct Aligned {
        void operator()(float *p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    thread_local std::unique_ptr<float[], Aligned> buffer(
        static_cast<float *>(::operator new[](sizeof(float) * k_kc * k_nc, std::align_val_t{64})));
    return buffer.get();
}

// rows[0..16) become the columns of the result: rows[j] holds element j of every input row.
VELORA_AVX512 void transpose16(__m512 rows[16]) {
    __m512 t[16], u[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(rows[2 * i], rows[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(rows[2 * i], rows[2 * i + 1]);
    }
    // u[4 g + q], lane L: rows 4g..4g+3 of column 4L + q.
    for (int g = 0; g < 4; ++g) {
        const __m512d a = _mm512_castps_pd(t[4 * g]), b = _mm512_castps_pd(t[4 * g + 1]);
        const __m512d c = _mm512_castps_pd(t[4 * g + 2]), d = _mm512_castps_pd(t[4 * g + 3]);
        u[4 * g + 0] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
        u[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        u[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
        u[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
    }
    // Per q, a 4 x 4 transpose of 128-bit lanes: lane L of u[4 g + q] goes to lane g of row 4L + q.
    for (int q = 0; q < 4; ++q) {
        const __m512 w0 = _mm512_shuffle_f32x4(u[q], u[4 + q], 0x44), w1 = _mm512_shuffle_f32x4(u[q], u[4 + q], 0xEE);
        const __m512 w2 = _mm512_shuffle_f32x4(u[8 + q], u[12 + q], 0x44);
        const __m512 w3 = _mm512_shuffle_f32x4(u[8 + q], u[12 + q], 0xEE);
        rows[q] = _mm512_shuffle_f32x4(w0, w2, 0x88);
        rows[4 + q] = _mm512_shuffle_f32x4(w0, w2, 0xDD);
        rows[8 + q] = _mm512_shuffle_f32x4(w1, w3, 0x88);
        rows[12 + q] = _mm512_shuffle_f32x4(w1, w3, 0xDD);
    }
}

// Values [k0, k0 + n) of column c's weights (tap 0 of a product), widened: n <= 16, zeros past n.
VELORA_AVX512 __m512 load_column(const WeightColumns &w, int64_t c, int64_t k0, int64_t n) {
    const __mmask16 mask = static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1);
    const char *src = w.data + c * w.col_bytes;
    if (w.f16) return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, reinterpret_cast<const uint16_t *>(src) + k0));
    return _mm512_maskz_loadu_ps(mask, reinterpret_cast<const float *>(src) + k0);
}

// Values [k0, k0 + n) of tap t of column c's weights (w.taps taps per value of K), widened: n <= 16,
// zeros past n. F16 kernels of up to four taps are read as runs and the tap picked out of them.
VELORA_AVX512 __m512 load_tap_column(const WeightColumns &w, int64_t c, int64_t t, int64_t k0, int64_t n) {
    const __mmask16 mask = static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1);
    const char *src = w.data + c * w.col_bytes;
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i index = _mm512_add_epi32(_mm512_mullo_epi32(lanes, _mm512_set1_epi32(static_cast<int>(w.taps))),
                                           _mm512_set1_epi32(static_cast<int>(t)));
    if (!w.f16)
        return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), mask, index,
                                        reinterpret_cast<const float *>(src) + k0 * w.taps, 4);
    const uint16_t *h = reinterpret_cast<const uint16_t *>(src) + k0 * w.taps;
    if (w.taps <= 4) {
        const int64_t run = n * w.taps;
        const __mmask32 m0 = run >= 32 ? 0xFFFFFFFFu : static_cast<__mmask32>((1ull << run) - 1);
        const __mmask32 m1 = run <= 32 ? 0 : run >= 64 ? 0xFFFFFFFFu : static_cast<__mmask32>((1ull << (run - 32)) - 1);
        const __m512i lo = _mm512_maskz_loadu_epi16(m0, h), hi = _mm512_maskz_loadu_epi16(m1, h + 32);
        const __m512i picked = _mm512_permutex2var_epi16(lo, _mm512_zextsi256_si512(_mm512_cvtepi32_epi16(index)), hi);
        return _mm512_maskz_mov_ps(mask, _mm512_cvtph_ps(_mm512_castsi512_si256(picked)));
    }
    alignas(64) float values[16] = {};
    for (int64_t i = 0; i < n; ++i)
        values[i] = _cvtsh_ss(h[i * w.taps + t]);
    return _mm512_load_ps(values);
}

// The panel of tap t of weight columns (a product's only tap, or one of a convolution kernel's):
// strip s holds, for each of kc values of K from k0, k_nr columns from c0 + s k_nr (zeros past nc),
// transposed sixteen by sixteen.
VELORA_AVX512 void pack_columns(const WeightColumns &w, int64_t t, int64_t c0, int64_t nc, int64_t k0, int64_t kc,
                                float *panel) {
    const int64_t value_bytes = w.f16 ? 2 : 4, line_values = 64 / value_bytes;
    const bool product = w.taps == 1;
    for (int64_t j0 = 0; j0 < nc; j0 += 16) {
        float *dst = panel + j0 / k_nr * kc * k_nr + j0 % k_nr;
        const int64_t cols = std::min<int64_t>(16, nc - j0), next = std::min<int64_t>(16, nc - j0 - 16);
        for (int64_t kk = 0; kk < kc; kk += 16) {
            const int64_t n = std::min<int64_t>(16, kc - kk);
            // The next sixteen columns' short runs of K defeat the hardware prefetcher: fetch them
            // while these are transposed.
            if (product && kk % line_values == 0)
                for (int64_t j = 0; j < next; ++j)
                    _mm_prefetch(w.data + (c0 + j0 + 16 + j) * w.col_bytes + (k0 + kk) * value_bytes, _MM_HINT_T0);
            __m512 v[16];
            for (int64_t j = 0; j < 16; ++j)
                v[j] = j >= cols ? _mm512_setzero_ps()
                       : product ? load_column(w, c0 + j0 + j, k0 + kk, n)
                                 : load_tap_column(w, c0 + j0 + j, t, k0 + kk, n);
            transpose16(v);
            for (int64_t i = 0; i < n; ++i)
                _mm512_store_ps(dst + (kk + i) * k_nr, v[i]);
        }
    }
    // A last strip of 16 columns: its other half is zeros.
    if (nc % k_nr != 0 && nc % k_nr <= 16) {
        float *dst = panel + nc / k_nr * kc * k_nr + 16;
        for (int64_t i = 0; i < kc; ++i)
            _mm512_store_ps(dst + i * k_nr, _mm512_setzero_ps());
    }
}

// The panel of a right-hand matrix given as rows (k values down, columns across, row_bytes apart):
// strip s holds, for each of kc rows from k0, k_nr columns from c0 + s k_nr (zeros past nc).
VELORA_AVX512 void pack_rows(const RowsMatrix &b, int64_t c0, int64_t nc, int64_t k0, int64_t kc, float *panel) {
    for (int64_t s = 0; s * k_nr < nc; ++s) {
        const int64_t j0 = c0 + s * k_nr, left = nc - s * k_nr;
        const __mmask16 m0 = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
        const __mmask16 m1 = static_cast<__mmask16>(left >= 32 ? 0xFFFF : left <= 16 ? 0 : (1u << (left - 16)) - 1);
        float *dst = panel + s * kc * k_nr;
        for (int64_t i = 0; i < kc; ++i) {
            const char *row = b.data + (k0 + i) * b.row_bytes;
            __m512 lo, hi;
            if (b.f16) {
                const uint16_t *h = reinterpret_cast<const uint16_t *>(row) + j0;
                lo = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m0, h));
                hi = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m1, h + 16));
            } else {
                const float *f = reinterpret_cast<const float *>(row) + j0;
                lo = _mm512_maskz_loadu_ps(m0, f);
                hi = _mm512_maskz_loadu_ps(m1, f + 16);
            }
            _mm512_store_ps(dst + i * k_nr, lo);
            _mm512_store_ps(dst + i * k_nr + 16, hi);
        }
    }
}

// c (MR x k_nr, ldc; columns masked by m0, m1) = a (MR rows lda apart, kc values each) · the strip b,
// plus c itself when `add`.
template <int MR>
VELORA_AVX512 void micro_kernel(int64_t kc, const float *a, int64_t lda, const float *b, float *c, int64_t ldc,
                                bool add, __mmask16 m0, __mmask16 m1) {
    __m512 lo[MR], hi[MR];
#pragma GCC unroll 14
    for (int i = 0; i < MR; ++i)
        lo[i] = hi[i] = _mm512_setzero_ps();
    for (int64_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_load_ps(b + k * k_nr), b1 = _mm512_load_ps(b + k * k_nr + 16);
#pragma GCC unroll 14
        for (int i = 0; i < MR; ++i) {
            const __m512 av = _mm512_set1_ps(a[i * lda + k]);
            lo[i] = _mm512_fmadd_ps(av, b0, lo[i]);
            hi[i] = _mm512_fmadd_ps(av, b1, hi[i]);
        }
    }
#pragma GCC unroll 14
    for (int i = 0; i < MR; ++i) {
        float *row = c + i * ldc;
        if (add) {
            lo[i] = _mm512_add_ps(lo[i], _mm512_maskz_loadu_ps(m0, row));
            hi[i] = _mm512_add_ps(hi[i], _mm512_maskz_loadu_ps(m1, row + 16));
        }
        _mm512_mask_storeu_ps(row, m0, lo[i]);
        _mm512_mask_storeu_ps(row + 16, m1, hi[i]);
    }
}

// As micro_kernel for a strip with at most 16 columns: only its first half is multiplied.
template <int MR>
VELORA_AVX512 void half_micro_kernel(int64_t kc, const float *a, int64_t lda, const float *b, float *c, int64_t ldc,
                                     bool add, __mmask16 m0, __mmask16) {
    __m512 lo[MR];
#pragma GCC unroll 14
    for (int i = 0; i < MR; ++i)
        lo[i] = _mm512_setzero_ps();
    for (int64_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_load_ps(b + k * k_nr);
#pragma GCC unroll 14
        for (int i = 0; i < MR; ++i)
            lo[i] = _mm512_fmadd_ps(_mm512_set1_ps(a[i * lda + k]), b0, lo[i]);
    }
#pragma GCC unroll 14
    for (int i = 0; i < MR; ++i) {
        float *row = c + i * ldc;
        if (add) lo[i] = _mm512_add_ps(lo[i], _mm512_maskz_loadu_ps(m0, row));
        _mm512_mask_storeu_ps(row, m0, lo[i]);
    }
}

using MicroKernel = void (*)(int64_t, const float *, int64_t, const float *, float *, int64_t, bool, __mmask16,
                             __mmask16);

// The kernel for mr rows of a strip with `cols` columns (the half kernel for 16 or fewer).
template <int... R> MicroKernel kernel_for(int mr, int64_t cols, std::integer_sequence<int, R...>) {
    static constexpr MicroKernel full[] = {micro_kernel<R + 1>...};
    static constexpr MicroKernel half[] = {half_micro_kernel<R + 1>...};
    return cols <= 16 ? half[mr - 1] : full[mr - 1];
}

std::atomic<bool> fallback_forced{false};

__mmask16 column_mask(int64_t n) { return static_cast<__mmask16>(n >= 16 ? 0xFFFF : n <= 0 ? 0 : (1u << n) - 1); }

} // namespace

bool packed_sgemm_available() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma") &&
                                  __builtin_cpu_supports("f16c");
    return available && !fallback_forced.load(std::memory_order_relaxed);
}

void force_sgemm_fallback(bool force) { fallback_forced.store(force, std::memory_order_relaxed); }

namespace {

// The blocks of a product in the order they are computed: panels of columns, then taps, then K.
struct PanelOrder {
    int64_t cols, taps, k;
    bool next(int64_t &c0, int64_t &t, int64_t &k0) const {
        if ((k0 += k_kc) < k) return true;
        k0 = 0;
        if (++t < taps) return true;
        t = 0;
        return (c0 += k_nc) < cols;
    }
};

// For groups 0 .. n_groups - 1 of rows (group(g) a RowGroup), out = sum over taps t and panels of X_t
// · panel, plus out itself when `add`: X_t the group's rows offset by tap_offset(t) floats, ldx apart;
// pack(t, c0, nc, k0, kc, panel) lays out each panel of the right-hand side, packed once for all the
// groups.
template <typename Group, typename TapOffset, typename Pack>
void blocked_product(int64_t n_groups, const Group &group, int64_t ldx, const TapOffset &tap_offset, int64_t taps,
                     const Pack &pack, int64_t ldo, int64_t cols, int64_t k, bool add) {
    if (n_groups < 1 || cols < 1 || k < 1 || taps < 1) return;
    float *panel = panel_buffer();
    const PanelOrder order{cols, taps, k};
    int64_t c0 = 0, t = 0, k0 = 0;
    do {
        const int64_t nc = std::min(k_nc, cols - c0), kc = std::min(k_kc, k - k0);
        pack(t, c0, nc, k0, kc, panel);
        const bool accumulate = add || t > 0 || k0 > 0;
        for (int64_t g = 0; g < n_groups; ++g) {
            const RowGroup rows = group(g);
            const float *x = rows.x + tap_offset(t) + k0;
            for (int64_t s = 0; s * k_nr < nc; ++s) {
                const __mmask16 m0 = column_mask(nc - s * k_nr), m1 = column_mask(nc - s * k_nr - 16);
                const float *strip = panel + s * kc * k_nr;
                for (int64_t r = 0; r < rows.rows; r += k_mr) {
                    const int mr = static_cast<int>(std::min<int64_t>(k_mr, rows.rows - r));
                    kernel_for(mr, nc - s * k_nr, std::make_integer_sequence<int, k_mr>{})(
                        kc, x + r * ldx, ldx, strip, rows.out + r * ldo + c0 + s * k_nr, ldo, accumulate, m0, m1);
                }
            }
        }
    } while (order.next(c0, t, k0));
}

// The rows of one matrix as groups of k_mc rows, which stay in L2 while a panel multiplies them.
struct RowBlocks {
    const float *x;
    float *out;
    int64_t ldx, ldo, rows;
    int64_t count() const { return (rows + k_mc - 1) / k_mc; }
    RowGroup operator()(int64_t g) const {
        return {x + g * k_mc * ldx, out + g * k_mc * ldo, std::min(k_mc, rows - g * k_mc)};
    }
};

// The panel packer of a product's or a convolution's weight columns.
struct ColumnPacker {
    const WeightColumns &w;
    void operator()(int64_t t, int64_t c0, int64_t nc, int64_t k0, int64_t kc, float *panel) const {
        pack_columns(w, t, c0, nc, k0, kc, panel);
    }
};

} // namespace

void packed_sgemm(const float *x, int64_t ldx, int64_t tap_step, const WeightColumns &w, float *out, int64_t ldo,
                  int64_t rows, int64_t cols, int64_t k, bool add) {
    if (rows < 1) return;
    const RowBlocks blocks{x, out, ldx, ldo, rows};
    blocked_product(
        blocks.count(), blocks, ldx, [tap_step](int64_t t) { return t * tap_step; }, w.taps, ColumnPacker{w}, ldo, cols,
        k, add);
}

void packed_sgemm_groups(const RowGroup *groups, int64_t n_groups, int64_t ldx, const int64_t *tap_offsets,
                         const WeightColumns &w, int64_t ldo, int64_t cols, int64_t k) {
    blocked_product(
        n_groups, [groups](int64_t g) { return groups[g]; }, ldx, [tap_offsets](int64_t t) { return tap_offsets[t]; },
        w.taps, ColumnPacker{w}, ldo, cols, k, false);
}

void packed_sgemm_rows(const float *x, int64_t ldx, const RowsMatrix &b, float *out, int64_t ldo, int64_t rows,
                       int64_t cols, int64_t k, bool add) {
    if (rows < 1) return;
    const RowBlocks blocks{x, out, ldx, ldo, rows};
    blocked_product(
        blocks.count(), blocks, ldx, [](int64_t) { return int64_t{0}; }, 1,
        [&b](int64_t, int64_t c0, int64_t nc, int64_t k0, int64_t kc, float *panel) {
            pack_rows(b, c0, nc, k0, kc, panel);
        },
        ldo, cols, k, add);
}

} // namespace ops
} // namespace velora
