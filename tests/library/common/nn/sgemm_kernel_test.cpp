// The packed AVX-512 product kernel against a double-precision host product: shapes that leave
// partial tiles along every blocked dimension, strided rows, a single row, accumulation into the
// result, F16 and F32 weights and a convolution's taps; and the same for a right-hand side given as
// rows (attention's values, a convolution's input).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/nn/sgemm_kernel.h"
#include "ggml.h"
#include "net_harness.h"

namespace {

using velora::ops::packed_sgemm;
using velora::ops::packed_sgemm_rows;
using velora::ops::RowsMatrix;
using velora::ops::WeightColumns;

// Relative to sum |w| |x| of each output, as for the sgemm operation: F32 sums over K of up to a
// thousand.
constexpr double k_tolerance = 2e-6;

struct Case {
    int64_t rows, cols, k, taps;
    bool f16, add;
    int64_t x_pad, out_pad; // extra floats per row of x and of the result
    int64_t stride;         // rows of a convolution step apart (in units of k); 1 for a product
};

// A weight tensor laid out as the operation sees one: per output column, k x taps values (channel
// major, taps innermost), stored as F16 or F32; `values` holds what the stored numbers are.
struct Weights {
    std::vector<float> values, f32;
    std::vector<ggml_fp16_t> f16;
    WeightColumns columns(const Case &c) const {
        const size_t per_col = static_cast<size_t>(c.k * c.taps);
        if (c.f16) return {reinterpret_cast<const char *>(f16.data()), per_col * sizeof(ggml_fp16_t), c.taps, true};
        return {reinterpret_cast<const char *>(f32.data()), per_col * sizeof(float), c.taps, false};
    }
};

Weights make_weights(const Case &c, nettest::Rng &rng) {
    Weights w;
    w.values = rng.vec(static_cast<size_t>(c.cols * c.k * c.taps), 1.0f);
    if (c.f16) {
        for (float &v : w.values)
            v = nettest::f16_round(v);
        w.f16.resize(w.values.size());
        for (size_t i = 0; i < w.values.size(); ++i)
            w.f16[i] = ggml_fp32_to_fp16(w.values[i]);
    } else {
        w.f32 = w.values;
    }
    return w;
}

TEST(PackedSgemm, AgreesWithADoublePrecisionProduct) {
    if (!velora::ops::packed_sgemm_available()) GTEST_SKIP() << "no AVX-512 on this CPU";
    const Case cases[] = {
        {1, 1, 1, 1, false, false, 0, 0, 1},      // one value
        {1, 70, 300, 1, true, false, 0, 0, 1},    // a single row; K past one block
        {13, 17, 15, 1, false, false, 3, 5, 1},   // under one tile everywhere, strided x and result
        {15, 48, 33, 1, true, true, 0, 2, 1},     // a tile and one row; a half strip; added to the result
        {129, 300, 600, 1, true, false, 0, 0, 1}, // rows past a block, columns past a panel, K past two blocks
        {113, 257, 257, 1, false, true, 7, 1, 1}, // one past every block, added
        {64, 16, 512, 1, true, false, 0, 0, 1},   // exact blocks
        {70, 40, 24, 3, true, false, 0, 0, 1},    // a three-tap convolution, steps one row apart
        {67, 33, 300, 5, false, true, 0, 3, 2},   // five taps, stride 2, K past a block, added
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << "x" << c.k << " taps=" << c.taps
                                        << " f16=" << c.f16 << " add=" << c.add);
        nettest::Rng rng(static_cast<uint32_t>(c.rows * 131 + c.cols * 7 + c.k));
        const Weights w = make_weights(c, rng);
        // Row r of tap t of x starts at r * ldx + t * k: a convolution's steps over rows of k channels.
        const int64_t ldx = c.stride * c.k + c.x_pad, ldo = c.cols + c.out_pad;
        const std::vector<float> x = rng.vec(static_cast<size_t>((c.rows + c.taps) * ldx), 1.0f);
        std::vector<float> out = rng.vec(static_cast<size_t>(c.rows * ldo), 1.0f);
        const std::vector<float> before = out;
        packed_sgemm(x.data(), ldx, c.k, w.columns(c), out.data(), ldo, c.rows, c.cols, c.k, c.add);
        double worst = 0.0;
        for (int64_t r = 0; r < c.rows; ++r) {
            for (int64_t col = 0; col < c.cols; ++col) {
                double want = c.add ? before[static_cast<size_t>(r * ldo + col)] : 0.0;
                double magnitude = std::fabs(want);
                for (int64_t t = 0; t < c.taps; ++t)
                    for (int64_t i = 0; i < c.k; ++i) {
                        const double p =
                            static_cast<double>(w.values[static_cast<size_t>((col * c.k + i) * c.taps + t)]) *
                            x[static_cast<size_t>(r * ldx + t * c.k + i)];
                        want += p;
                        magnitude += std::fabs(p);
                    }
                worst = std::max(worst, std::fabs(out[static_cast<size_t>(r * ldo + col)] - want) / magnitude);
            }
            // The padding past each result row is left alone.
            for (int64_t col = c.cols; col < ldo; ++col)
                ASSERT_EQ(out[static_cast<size_t>(r * ldo + col)], before[static_cast<size_t>(r * ldo + col)]);
        }
        EXPECT_LE(worst, k_tolerance);
    }
}

TEST(PackedSgemm, RowsOnTheRightAgreeWithADoublePrecisionProduct) {
    if (!velora::ops::packed_sgemm_available()) GTEST_SKIP() << "no AVX-512 on this CPU";
    struct RowsCase {
        int64_t rows, cols, k;
        bool f16, add;
        int64_t x_pad, b_pad, out_pad; // extra values per row of x, of B and of the result
    };
    const RowsCase cases[] = {
        {1, 1, 1, false, false, 0, 0, 0},      // one value
        {128, 64, 1500, true, false, 0, 0, 0}, // attention's values: K past several blocks
        {13, 17, 15, false, true, 3, 5, 2},    // under one tile everywhere, every side strided, added
        {15, 48, 33, true, false, 0, 7, 0},    // a half strip
        {113, 257, 257, false, true, 1, 3, 1}, // one past every block, added
        {29, 40, 256, true, true, 0, 0, 5},    // exact K block, columns past one strip
    };
    for (const RowsCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << "x" << c.k << " f16=" << c.f16
                                        << " add=" << c.add);
        nettest::Rng rng(static_cast<uint32_t>(c.rows * 17 + c.cols * 3 + c.k));
        const int64_t ldb = c.cols + c.b_pad, ldx = c.k + c.x_pad, ldo = c.cols + c.out_pad;
        std::vector<float> b = rng.vec(static_cast<size_t>(c.k * ldb), 1.0f);
        std::vector<ggml_fp16_t> b16(b.size());
        for (size_t i = 0; i < b.size(); ++i) {
            if (c.f16) b[i] = nettest::f16_round(b[i]);
            b16[i] = ggml_fp32_to_fp16(b[i]);
        }
        const RowsMatrix right = c.f16 ? RowsMatrix{reinterpret_cast<const char *>(b16.data()),
                                                    sizeof(ggml_fp16_t) * static_cast<size_t>(ldb), true}
                                       : RowsMatrix{reinterpret_cast<const char *>(b.data()),
                                                    sizeof(float) * static_cast<size_t>(ldb), false};
        const std::vector<float> x = rng.vec(static_cast<size_t>(c.rows * ldx), 1.0f);
        std::vector<float> out = rng.vec(static_cast<size_t>(c.rows * ldo), 1.0f);
        const std::vector<float> before = out;
        packed_sgemm_rows(x.data(), ldx, right, out.data(), ldo, c.rows, c.cols, c.k, c.add);
        double worst = 0.0;
        for (int64_t r = 0; r < c.rows; ++r) {
            for (int64_t col = 0; col < c.cols; ++col) {
                double want = c.add ? before[static_cast<size_t>(r * ldo + col)] : 0.0;
                double magnitude = std::fabs(want);
                for (int64_t i = 0; i < c.k; ++i) {
                    const double p = static_cast<double>(x[static_cast<size_t>(r * ldx + i)]) *
                                     b[static_cast<size_t>(i * ldb + col)];
                    want += p;
                    magnitude += std::fabs(p);
                }
                worst = std::max(worst, std::fabs(out[static_cast<size_t>(r * ldo + col)] - want) / magnitude);
            }
            for (int64_t col = c.cols; col < ldo; ++col)
                ASSERT_EQ(out[static_cast<size_t>(r * ldo + col)], before[static_cast<size_t>(r * ldo + col)]);
        }
        EXPECT_LE(worst, k_tolerance);
    }
}

} // namespace
