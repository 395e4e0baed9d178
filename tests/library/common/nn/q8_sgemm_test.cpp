// The sgemm operation with Q8_0 weights: on CPUs with AVX-512 VNNI its integer kernel, which must give
// ggml_mul_mat's Q8_0 result up to the order of the F32 sums (x quantized as ggml quantizes it, each
// block's integer dot product times both block scales) on odd shapes, leftover rows and columns,
// strided and batched x, blocks of very different scales and accumulation into rows of a tensor;
// elsewhere (and with the kernel turned off) ggml_mul_mat itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/nn/q8_kernel.h"
#include "common/nn/sgemm_op.h"
#include "net_harness.h"
#include "support/sgemm_paths.h"

namespace {

using namespace nettest;
using velora::ops::mul_mat_sgemm;

class Q8Sgemm : public velora_test::OnBothSgemmPaths {
  protected:
    // The integer kernel runs on this path.
    bool kernel() const { return GetParam() == velora_test::SgemmPath::packed && velora::ops::q8_sgemm_available(); }
};
VELORA_ON_BOTH_SGEMM_PATHS(Q8Sgemm);

// Relative to sum |w| |x| of each output: both sides sum the same F32 block terms, in other orders
// (observed below 1e-7). One block of 37 with its scale off by a part in a thousand moves an output
// by about 3e-5 of that sum.
constexpr double k_order_tolerance = 2e-6;

// Values whose size changes per block of 32 along K and per column: the block scales span F16's
// range from subnormal (a block of about 1e-4) up, a block of zeros in between.
std::vector<float> blockwise(Rng &rng, int64_t k, int64_t n, bool spread) {
    std::vector<float> v = rng.vec(static_cast<size_t>(k * n), 1.0f);
    if (!spread) return v;
    for (int64_t c = 0; c < n; ++c)
        for (int64_t i = 0; i < k; ++i) {
            const int64_t b = i / 32 + c;
            const float gain = b % 11 == 5 ? 0.0f : b % 7 == 3 ? 1e-4f : std::ldexp(1.0f, static_cast<int>(b % 9) - 4);
            v[static_cast<size_t>(c * k + i)] *= gain;
        }
    return v;
}

// sum |w| |x| per output (n, rows); x row r at r ldx.
std::vector<double> magnitudes(const std::vector<float> &w, const std::vector<float> &x, int64_t k, int64_t n,
                               int64_t rows, int64_t ldx) {
    std::vector<double> out(static_cast<size_t>(n * rows), 0.0);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < n; ++c) {
            double a = 0.0;
            for (int64_t i = 0; i < k; ++i)
                a += std::fabs(static_cast<double>(w[static_cast<size_t>(c * k + i)]) *
                               x[static_cast<size_t>(r * ldx + i)]);
            out[static_cast<size_t>(r * n + c)] = a;
        }
    return out;
}

double worst_relative(const std::vector<float> &got, const std::vector<float> &want, const std::vector<double> &mag) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]) / std::max(mag[i], 1e-30));
    return worst;
}

TEST_P(Q8Sgemm, AgreesWithGgmlsQ8Product) {
    const struct {
        int64_t k, n, m;
        int threads;
        int64_t x_pad; // extra floats per row of x: a strided view
        int64_t batches;
        bool spread; // block scales over F16's range
    } cases[] = {
        {96, 53, 67, 3, 0, 1, false},    // 21 columns past the last strip, one row past a tile
        {32, 16, 64, 7, 0, 1, false},    // one block, the smallest row count, more threads than column blocks
        {1184, 300, 131, 4, 5, 1, true}, // K over three panels (37 blocks), N over two, strided rows
        {160, 49, 100, 1, 0, 1, true},   // one thread: 17 columns of a last strip, rows of every tile size
        {64, 40, 33, 5, 0, 2, false},    // a contiguous 3-D x: rows over both dimensions
        {512, 6, 200, 8, 3, 1, true},    // fewer columns than a vector
        {96, 20, 1100, 1, 0, 1, false},  // more rows than one thread quantizes at a time
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << "x" << c.n << "x" << c.m << " threads=" << c.threads);
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(static_cast<uint32_t>(c.k * 31 + c.n));
        std::vector<float> wh = blockwise(rng, c.k, c.n, c.spread), xh;
        ggml_tensor *w = ggml_cast(net.ctx(), net.data(GGML_TYPE_F32, {c.k, c.n}, wh), GGML_TYPE_Q8_0);
        const int64_t ldx = c.k + c.x_pad, rows = c.m * c.batches;
        xh = rng.vec(static_cast<size_t>(ldx * rows), 1.0f);
        if (c.spread) // a row of zeros, a row of tiny values
            for (int64_t i = 0; i < ldx; ++i) {
                xh[static_cast<size_t>(i)] = 0.0f;
                xh[static_cast<size_t>(ldx + i)] *= 1e-5f;
            }
        ggml_tensor *xs = c.batches > 1 ? net.data(GGML_TYPE_F32, {c.k, c.m, c.batches}, xh)
                                        : net.data(GGML_TYPE_F32, {ldx, c.m}, xh);
        ggml_tensor *x = c.x_pad > 0 ? ggml_view_2d(net.ctx(), xs, c.k, c.m, xs->nb[1], 0) : xs;
        ggml_tensor *y = mul_mat_sgemm(net.ctx(), w, x, true);
        ggml_tensor *ref = ggml_mul_mat(net.ctx(), w, x);
        EXPECT_EQ(y->op, kernel() ? GGML_OP_CUSTOM : GGML_OP_MUL_MAT);
        ASSERT_EQ(y->ne[0], c.n);
        ASSERT_EQ(y->ne[1], c.m);
        ASSERT_EQ(y->ne[2], c.batches);
        net.compute({y, ref});
        EXPECT_LE(worst_relative(Net::read(y), Net::read(ref), magnitudes(wh, xh, c.k, c.n, rows, ldx)),
                  k_order_tolerance);
    }
}

TEST_P(Q8Sgemm, BatchesFollowGgmlsBroadcasting) {
    // w with two batches, x with four in a strided view: batches 0, 1 of x take w's batch 0 and 2, 3
    // its batch 1.
    Net net;
    ggml_backend_cpu_set_n_threads(net.backend(), 3);
    Rng rng(23);
    const int64_t k = 64, n = 37, m = 150;
    ggml_tensor *w = ggml_cast(net.ctx(), net.rand(rng, GGML_TYPE_F32, {k, n, 2}, 1.0f, nullptr), GGML_TYPE_Q8_0);
    ggml_tensor *xs = net.rand(rng, GGML_TYPE_F32, {k + 3, m + 1, 4}, 1.0f, nullptr);
    ggml_tensor *x = ggml_view_3d(net.ctx(), xs, k, m, 4, xs->nb[1], xs->nb[2], xs->nb[1]);
    ggml_tensor *y = mul_mat_sgemm(net.ctx(), w, x, true);
    ggml_tensor *ref = ggml_mul_mat(net.ctx(), w, x);
    EXPECT_EQ(y->op, kernel() ? GGML_OP_CUSTOM : GGML_OP_MUL_MAT);
    net.compute({y, ref});
    const std::vector<float> got = Net::read(y), want = Net::read(ref);
    ASSERT_EQ(got.size(), want.size());
    // |w| |x| below 1 a term, K = 64 terms.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 64 * k_order_tolerance) << i;
}

TEST_P(Q8Sgemm, AddsIntoRowsOfATensorInPlace) {
    // Rows [40, 140) of y take w · x + b on the integer kernel; the others stay.
    const int64_t k = 320, n = 70, rows = 160, row0 = 40, m = 100;
    Net net;
    ggml_backend_cpu_set_n_threads(net.backend(), 2);
    Rng rng(43);
    std::vector<float> yh, wh, xh, bh;
    ggml_tensor *y = net.rand(rng, GGML_TYPE_F32, {n, rows}, 1.0f, &yh);
    ggml_tensor *w = ggml_cast(net.ctx(), net.rand(rng, GGML_TYPE_F32, {k, n}, 1.0f, &wh), GGML_TYPE_Q8_0);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {k, m}, 1.0f, &xh);
    ggml_tensor *b = net.rand(rng, GGML_TYPE_F32, {n}, 1.0f, &bh);
    ggml_tensor *sum = velora::ops::mul_mat_sgemm_add_rows(net.ctx(), y, row0, w, x, b, true);
    if (!kernel()) {
        EXPECT_EQ(sum, nullptr); // the caller adds ggml_mul_mat's product itself
        return;
    }
    ASSERT_NE(sum, nullptr);
    ggml_tensor *ref = ggml_mul_mat(net.ctx(), w, x);
    net.compute({sum, ref});
    const std::vector<float> got = Net::read(sum), product = Net::read(ref);
    const std::vector<double> mag = magnitudes(wh, xh, k, n, m, k);
    double worst = 0.0;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < n; ++c) {
            const size_t i = static_cast<size_t>(r * n + c);
            if (r < row0 || r >= row0 + m) {
                ASSERT_EQ(got[i], yh[i]) << "row " << r << " is outside the addition";
                continue;
            }
            const size_t j = static_cast<size_t>((r - row0) * n + c);
            const double want = yh[i] + product[j] + bh[static_cast<size_t>(c)];
            worst = std::max(worst, std::fabs(got[i] - want) /
                                        (mag[j] + std::fabs(yh[i]) + std::fabs(bh[static_cast<size_t>(c)])));
        }
    EXPECT_LE(worst, k_order_tolerance);
}

TEST(Q8Sgemm, FallsBackToGgmlWithoutTheKernel) {
    velora::ops::force_sgemm_fallback(true);
    EXPECT_FALSE(velora::ops::q8_sgemm_available());
    Net net;
    Rng rng(3);
    ggml_tensor *w = ggml_cast(net.ctx(), net.rand(rng, GGML_TYPE_F32, {64, 32}, 1.0f, nullptr), GGML_TYPE_Q8_0);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {64, 80}, 1.0f, nullptr);
    EXPECT_EQ(mul_mat_sgemm(net.ctx(), w, x, true)->op, GGML_OP_MUL_MAT);
    velora::ops::force_sgemm_fallback(false);
    // Too few rows go to ggml on every CPU.
    ggml_tensor *few = ggml_view_2d(net.ctx(), x, 64, velora::ops::k_sgemm_min_rows - 1, x->nb[1], 0);
    EXPECT_EQ(mul_mat_sgemm(net.ctx(), w, few, true)->op, GGML_OP_MUL_MAT);
}

} // namespace
