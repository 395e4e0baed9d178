// The sgemm product operation: its tiling, its results against a double-precision product on odd
// shapes and thread counts (through the packed kernel and through the BLAS fallback), and the inputs
// it leaves to ggml_mul_mat.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/nn/graph_ops.h"
#include "common/nn/sgemm_op.h"
#include "net_harness.h"
#include "support/sgemm_paths.h"

namespace {

using namespace nettest;
using velora::ops::mul_mat_sgemm;

// The products that agree with a reference run on both of the operation's paths.
class SgemmOp : public velora_test::OnBothSgemmPaths {};
VELORA_ON_BOTH_SGEMM_PATHS(SgemmOp);

// Relative to sum |w| |x| of each output: single-precision products over K of at most a few hundred
// (observed below 2e-7).
constexpr double k_product_tolerance = 2e-6;

// out (n, m) = sum_k w(k, n) x(k, m); x row r at r * ldx.
std::vector<double> host_product(const std::vector<float> &w, const std::vector<float> &x, int64_t k, int64_t n,
                                 int64_t m, int64_t ldx, std::vector<double> &magnitude) {
    std::vector<double> out(static_cast<size_t>(n * m));
    magnitude.assign(out.size(), 0.0);
    for (int64_t r = 0; r < m; ++r)
        for (int64_t c = 0; c < n; ++c) {
            double s = 0.0, a = 0.0;
            for (int64_t i = 0; i < k; ++i) {
                const double p =
                    static_cast<double>(w[static_cast<size_t>(c * k + i)]) * x[static_cast<size_t>(r * ldx + i)];
                s += p;
                a += std::fabs(p);
            }
            out[static_cast<size_t>(r * n + c)] = s;
            magnitude[static_cast<size_t>(r * n + c)] = a;
        }
    return out;
}

TEST(SgemmTile, TilesCoverTheResultOnceInBlocksOfSixteen) {
    const struct {
        int64_t n, m;
    } shapes[] = {{384, 1500}, {37, 100}, {16, 64}, {2048, 1500}, {53, 3}, {1, 1}, {200, 7}};
    for (const auto &s : shapes)
        for (int nth = 1; nth <= 16; ++nth) {
            std::vector<int> seen(static_cast<size_t>(s.n * s.m), 0);
            int busy = 0;
            for (int ith = 0; ith < nth; ++ith) {
                const velora::ops::SgemmTile t = velora::ops::sgemm_tile(s.n, s.m, ith, nth);
                if (t.n0 >= t.n1 || t.m0 >= t.m1) continue;
                ++busy;
                EXPECT_EQ(t.n0 % 16, 0) << s.n << "x" << s.m << " nth=" << nth;
                ASSERT_LE(t.n1, s.n);
                ASSERT_LE(t.m1, s.m);
                for (int64_t r = t.m0; r < t.m1; ++r)
                    for (int64_t c = t.n0; c < t.n1; ++c)
                        ++seen[static_cast<size_t>(r * s.n + c)];
            }
            for (int v : seen)
                ASSERT_EQ(v, 1) << s.n << "x" << s.m << " nth=" << nth;
            // Large results keep every thread busy.
            if (s.n * s.m >= 16 * 64 * nth) {
                EXPECT_GE(busy, nth - nth / 4) << s.n << "x" << s.m << " nth=" << nth;
            }
        }
}

TEST_P(SgemmOp, AgreesWithADoublePrecisionProductOnOddShapes) {
    const struct {
        int64_t k, n, m;
        ggml_type wtype;
        int threads;
        int64_t x_pad; // extra elements per row of x: a strided view
        int64_t batches;
    } cases[] = {
        {37, 53, 67, GGML_TYPE_F16, 3, 0, 1},    // K not a multiple of 8, n not of 16, rows not of threads
        {13, 16, 64, GGML_TYPE_F32, 7, 0, 1},    // the smallest row count; more threads than column blocks
        {100, 130, 129, GGML_TYPE_F16, 4, 5, 1}, // x rows strided
        {64, 40, 33, GGML_TYPE_F32, 5, 0, 2},    // a contiguous 3-D x: rows over both dimensions
        {257, 384, 150, GGML_TYPE_F16, 8, 0, 1}, {24, 33, 64, GGML_TYPE_F16, 1, 3, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << "x" << c.n << "x" << c.m << " threads=" << c.threads);
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(static_cast<uint32_t>(c.k * 31 + c.n));
        std::vector<float> wh, xh;
        ggml_tensor *w = net.rand(rng, c.wtype, {c.k, c.n}, 1.0f, &wh);
        const int64_t ldx = c.k + c.x_pad, rows = c.m * c.batches;
        ggml_tensor *xs = c.batches > 1 ? net.rand(rng, GGML_TYPE_F32, {c.k, c.m, c.batches}, 1.0f, &xh)
                                        : net.rand(rng, GGML_TYPE_F32, {ldx, c.m}, 1.0f, &xh);
        ggml_tensor *x = c.x_pad > 0 ? ggml_view_2d(net.ctx(), xs, c.k, c.m, xs->nb[1], 0) : xs;
        ggml_tensor *y = mul_mat_sgemm(net.ctx(), w, x, true);
        ggml_tensor *ref = ggml_mul_mat(net.ctx(), w, x);
        EXPECT_EQ(y->op, GGML_OP_CUSTOM);
        ASSERT_EQ(y->ne[0], c.n);
        ASSERT_EQ(y->ne[1], c.m);
        ASSERT_EQ(y->ne[2], c.batches);
        net.compute({y, ref});
        const std::vector<float> got = Net::read(y), theirs = Net::read(ref);
        std::vector<double> magnitude;
        const std::vector<double> want = host_product(wh, xh, c.k, c.n, rows, ldx, magnitude);
        ASSERT_EQ(got.size(), want.size());
        double worst = 0.0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::fabs(got[i] - want[i]) / magnitude[i]);
        EXPECT_LE(worst, k_product_tolerance);
        // ggml's F16 route rounds x to F16: ours is at least as close.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_LE(std::fabs(got[i] - want[i]), std::fabs(theirs[i] - want[i]) + 1e-5 * magnitude[i]) << i;
    }
}

TEST_P(SgemmOp, BatchesFollowGgmlsBroadcasting) {
    // w with two batches, x with four that are a strided view (rows padded, batches apart): batches
    // 0, 1 of x take w's batch 0 and batches 2, 3 its batch 1, as in ggml_mul_mat.
    for (ggml_type wtype : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), 3);
        Rng rng(wtype == GGML_TYPE_F32 ? 21 : 22);
        const int64_t k = 19, n = 21, m = 300;
        ggml_tensor *w = net.rand(rng, wtype, {k, n, 2}, 1.0f, nullptr);
        ggml_tensor *xs = net.rand(rng, GGML_TYPE_F32, {k + 3, m + 1, 4}, 1.0f, nullptr);
        ggml_tensor *x = ggml_view_3d(net.ctx(), xs, k, m, 4, xs->nb[1], xs->nb[2], xs->nb[1]);
        ggml_tensor *y = mul_mat_sgemm(net.ctx(), w, x, true);
        ggml_tensor *ref = ggml_mul_mat(net.ctx(), w, x);
        ASSERT_EQ(y->op, GGML_OP_CUSTOM);
        net.compute({y, ref});
        const std::vector<float> got = Net::read(y), want = Net::read(ref);
        ASSERT_EQ(got.size(), want.size());
        // ggml's F16 route rounds x to F16.
        const double tolerance = wtype == GGML_TYPE_F32 ? 1e-5 : 1e-2;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], tolerance) << i;
    }
}

TEST(SgemmOp, LeavesOtherInputsToGgml) {
    Net net;
    Rng rng(9);
    ggml_context *ctx = net.ctx();
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F16, {24, 32}, 1.0f, nullptr);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {24, 80}, 1.0f, nullptr);
    ggml_tensor *xt = net.rand(rng, GGML_TYPE_F32, {80, 24}, 1.0f, nullptr);
    ggml_tensor *x16 = net.rand(rng, GGML_TYPE_F16, {24, 80}, 1.0f, nullptr);
    const struct {
        const char *what;
        ggml_tensor *w, *x;
        bool host;
    } refused[] = {
        {"not on the CPU backend", w, x, false},
        {"too few rows", w, ggml_view_2d(ctx, x, 24, velora::ops::k_sgemm_min_rows - 1, x->nb[1], 0), true},
        {"transposed x", w, ggml_transpose(ctx, xt), true},
        {"F16 x", w, x16, true},
    };
    for (const auto &r : refused) {
        ggml_tensor *y = mul_mat_sgemm(ctx, r.w, r.x, r.host);
        EXPECT_EQ(y->op, GGML_OP_MUL_MAT) << r.what;
    }
    // The graph helper takes the operation for a weight in a CPU buffer only.
    EXPECT_EQ(velora::ops::mul_mat_acc32(ctx, w, x)->op, GGML_OP_MUL_MAT); // not allocated yet
    net.upload();
    EXPECT_EQ(velora::ops::mul_mat_acc32(ctx, w, x)->op, GGML_OP_CUSTOM);
}

TEST_P(SgemmOp, AddsIntoRowsOfATensorInPlace) {
    // Two additions chained as a feed-forward block split in time does it: rows [0, 100) and
    // [100, 200) of y take w · x + b, rows [200, 230) stay as they were. K = 300 and the 400
    // columns of each of two threads span more than one widened block of an F16 w.
    const int64_t k = 300, n = 800, rows = 230, m = 100;
    for (ggml_type wtype : {GGML_TYPE_F32, GGML_TYPE_F16})
        for (bool bias : {true, false}) {
            SCOPED_TRACE(testing::Message() << ggml_type_name(wtype) << (bias ? " with bias" : " without bias"));
            Net net;
            ggml_backend_cpu_set_n_threads(net.backend(), 2);
            Rng rng(bias ? 41 : 42);
            std::vector<float> yh, wh, x0h, x1h, bh(static_cast<size_t>(n), 0.0f);
            ggml_tensor *y = net.rand(rng, GGML_TYPE_F32, {n, rows}, 1.0f, &yh);
            ggml_tensor *w = net.rand(rng, wtype, {k, n}, 1.0f, &wh);
            ggml_tensor *x0 = net.rand(rng, GGML_TYPE_F32, {k, m}, 1.0f, &x0h);
            ggml_tensor *x1 = net.rand(rng, GGML_TYPE_F32, {k, m}, 1.0f, &x1h);
            ggml_tensor *b = bias ? net.rand(rng, GGML_TYPE_F32, {n}, 1.0f, &bh) : nullptr;
            ggml_tensor *first = velora::ops::mul_mat_sgemm_add_rows(net.ctx(), y, 0, w, x0, b, true);
            ASSERT_NE(first, nullptr);
            ggml_tensor *both = velora::ops::mul_mat_sgemm_add_rows(net.ctx(), first, m, w, x1, b, true);
            ASSERT_NE(both, nullptr);
            ASSERT_EQ(both->ne[0], n);
            ASSERT_EQ(both->ne[1], rows);
            const std::vector<float> got = net.compute({both});
            std::vector<double> mag0, mag1;
            const std::vector<double> p0 = host_product(wh, x0h, k, n, m, k, mag0);
            const std::vector<double> p1 = host_product(wh, x1h, k, n, m, k, mag1);
            double worst = 0.0;
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t c = 0; c < n; ++c) {
                    const size_t i = static_cast<size_t>(r * n + c);
                    if (r >= 2 * m) {
                        ASSERT_EQ(got[i], yh[i]) << "row " << r << " is outside both additions";
                        continue;
                    }
                    const std::vector<double> &p = r < m ? p0 : p1, &mag = r < m ? mag0 : mag1;
                    const size_t j = static_cast<size_t>((r % m) * n + c);
                    const double want = yh[i] + p[j] + bh[static_cast<size_t>(c)];
                    const double scale = mag[j] + std::fabs(yh[i]) + std::fabs(bh[static_cast<size_t>(c)]);
                    worst = std::max(worst, std::fabs(got[i] - want) / scale);
                }
            EXPECT_LE(worst, k_product_tolerance);
        }
}

TEST(SgemmOp, AddsIntoRowsOnlyWhatItTakes) {
    Net net;
    Rng rng(5);
    ggml_context *ctx = net.ctx();
    ggml_tensor *y = net.rand(rng, GGML_TYPE_F32, {32, 200}, 1.0f, nullptr);
    ggml_tensor *y16 = net.rand(rng, GGML_TYPE_F16, {32, 200}, 1.0f, nullptr);
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F16, {24, 32}, 1.0f, nullptr);
    ggml_tensor *wq = net.rand(rng, GGML_TYPE_F32, {32, 32}, 1.0f, nullptr);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {24, 100}, 1.0f, nullptr);
    ggml_tensor *b = net.rand(rng, GGML_TYPE_F32, {32}, 1.0f, nullptr);
    ggml_tensor *b31 = net.rand(rng, GGML_TYPE_F32, {31}, 1.0f, nullptr);
    const struct {
        const char *what;
        ggml_tensor *y;
        int64_t row0;
        ggml_tensor *w, *b;
        bool host;
    } refused[] = {
        {"not on the CPU backend", y, 0, w, b, false},   {"rows past the end", y, 101, w, b, true},
        {"a negative first row", y, -1, w, b, true},     {"an F16 y", y16, 0, w, b, true},
        {"a bias of another width", y, 0, w, b31, true}, {"w of another K", y, 0, wq, b, true},
    };
    for (const auto &r : refused)
        EXPECT_EQ(velora::ops::mul_mat_sgemm_add_rows(ctx, r.y, r.row0, r.w, x, r.b, r.host), nullptr) << r.what;
    EXPECT_NE(velora::ops::mul_mat_sgemm_add_rows(ctx, y, 100, w, x, b, true), nullptr);
}

} // namespace

namespace {

using namespace nettest;

class SgemmConv : public velora_test::OnBothSgemmPaths {};
VELORA_ON_BOTH_SGEMM_PATHS(SgemmConv);

TEST_P(SgemmConv, AgreesWithADoublePrecisionConvolution) {
    const struct {
        int64_t c_in, c_out, taps, t;
        int stride, pad, threads;
        ggml_type wtype;
        int64_t min_steps = 0; // 0: the default bound
    } cases[] = {
        {5, 19, 3, 130, 1, 1, 3, GGML_TYPE_F16},    // odd channels, more threads than column blocks
        {24, 40, 3, 200, 2, 1, 4, GGML_TYPE_F16},   // stride 2: output steps (200 + 2 - 3) / 2 + 1
        {7, 33, 5, 90, 1, 0, 2, GGML_TYPE_F32},     // no padding, a longer kernel
        {9, 16, 1, 64, 1, 0, 1, GGML_TYPE_F32},     // a pointwise kernel
        {300, 150, 3, 140, 2, 1, 2, GGML_TYPE_F16}, // input channels past one widened block
        {260, 140, 3, 70, 1, 1, 1, GGML_TYPE_F32},
        // A stream's few new frames: F16 taps picked out of runs, a run past 32 values, the F32 gather and
        // a kernel too long for runs.
        {40, 50, 3, 9, 2, 0, 1, GGML_TYPE_F16, 1},
        {20, 24, 4, 30, 1, 1, 2, GGML_TYPE_F16, 1},
        {33, 17, 3, 7, 1, 0, 1, GGML_TYPE_F32, 1},
        {20, 24, 5, 12, 1, 0, 1, GGML_TYPE_F16, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.c_in << "->" << c.c_out << " K=" << c.taps << " s=" << c.stride);
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(static_cast<uint32_t>(c.c_in + 7 * c.t));
        std::vector<float> wh, xh;
        ggml_tensor *w = net.rand(rng, c.wtype, {c.taps, c.c_in, c.c_out}, 1.0f, &wh);
        ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {c.c_in, c.t}, 1.0f, &xh);
        ggml_tensor *y = c.min_steps > 0
                             ? velora::ops::conv_1d_rows_sgemm(net.ctx(), w, x, c.stride, c.pad, true, c.min_steps)
                             : velora::ops::conv_1d_rows_sgemm(net.ctx(), w, x, c.stride, c.pad, true);
        ASSERT_NE(y, nullptr);
        const int64_t n_out = (c.t + 2 * c.pad - c.taps) / c.stride + 1;
        ASSERT_EQ(y->ne[0], c.c_out);
        ASSERT_EQ(y->ne[1], n_out);
        const std::vector<float> got = net.compute({y});
        double worst = 0.0;
        for (int64_t o = 0; o < n_out; ++o)
            for (int64_t oc = 0; oc < c.c_out; ++oc) {
                double s = 0.0, a = 0.0;
                for (int64_t k = 0; k < c.taps; ++k) {
                    const int64_t ti = o * c.stride + k - c.pad;
                    if (ti < 0 || ti >= c.t) continue;
                    for (int64_t ic = 0; ic < c.c_in; ++ic) {
                        const double p = static_cast<double>(wh[static_cast<size_t>((oc * c.c_in + ic) * c.taps + k)]) *
                                         xh[static_cast<size_t>(ti * c.c_in + ic)];
                        s += p;
                        a += std::fabs(p);
                    }
                }
                worst = std::max(worst, std::fabs(got[static_cast<size_t>(o * c.c_out + oc)] - s) / std::max(a, 1e-30));
            }
        EXPECT_LE(worst, k_product_tolerance);
    }
}

TEST(SgemmConv, RefusesWhatItDoesNotTake) {
    Net net;
    Rng rng(3);
    ggml_context *ctx = net.ctx();
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F16, {3, 8, 16}, 1.0f, nullptr);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {8, 100}, 1.0f, nullptr);
    ggml_tensor *xt = net.rand(rng, GGML_TYPE_F32, {100, 8}, 1.0f, nullptr);
    ggml_tensor *x9 = net.rand(rng, GGML_TYPE_F32, {9, 100}, 1.0f, nullptr);
    EXPECT_EQ(velora::ops::conv_1d_rows_sgemm(ctx, w, x, 1, 1, false), nullptr);                      // not on the CPU
    EXPECT_EQ(velora::ops::conv_1d_rows_sgemm(ctx, w, ggml_transpose(ctx, xt), 1, 1, true), nullptr); // time innermost
    EXPECT_EQ(velora::ops::conv_1d_rows_sgemm(ctx, w, x9, 1, 1, true), nullptr);                      // channels differ
    EXPECT_EQ(velora::ops::conv_1d_rows_sgemm(ctx, w, x, 2, 1, true), nullptr);     // 50 steps: too few
    EXPECT_NE(velora::ops::conv_1d_rows_sgemm(ctx, w, x, 2, 1, true, 50), nullptr); // unless asked for
    EXPECT_EQ(velora::ops::conv_1d_rows_sgemm(ctx, w, x, 2, 1, true, 51), nullptr);
    EXPECT_EQ(velora::ops::conv_1d_rows_sgemm(ctx, w, x, 0, 1, true), nullptr);
    EXPECT_NE(velora::ops::conv_1d_rows_sgemm(ctx, w, x, 1, 1, true), nullptr);
}

} // namespace
