// The few-row product operation: its results against ggml_mul_mat over weight types, odd shapes and
// the three ways it runs (one thread, ggml's threads, the work pool), and the products it leaves to
// the other routes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/nn/mat_vec_op.h"
#include "common/nn/sgemm_op.h"
#include "net_harness.h"
#include "work_pool.h"

namespace {

using namespace nettest;
using velora::ops::mul_mat_vec;

// Relative to sum |w| |x| of each output. Both sides use the CPU backend's vector products, so
// only the order of the sums may differ (observed: equal, or below 7e-8).
constexpr double k_tolerance = 1e-5;

enum class Mode { one_thread, ggml_threads, pool };

TEST(MatVecOp, AgreesWithGgmlMulMatOverTypesShapesAndModes) {
    const struct {
        int64_t k, n, m;
        ggml_type wtype;
    } cases[] = {
        {256, 1037, 1, GGML_TYPE_F16}, // rows of w not a multiple of the row block
        {384, 1000, 3, GGML_TYPE_F16}, // several rows of x; spreads over the pool
        {512, 2053, 1, GGML_TYPE_F32},  {160, 1700, 2, GGML_TYPE_F32},
        {512, 2053, 1, GGML_TYPE_Q8_0}, // x rounded to Q8_0 as ggml does
        {256, 1030, 5, GGML_TYPE_Q8_0},
    };
    for (const auto &c : cases)
        for (Mode mode : {Mode::one_thread, Mode::ggml_threads, Mode::pool}) {
            SCOPED_TRACE(testing::Message() << c.k << "x" << c.n << "x" << c.m << " " << ggml_type_name(c.wtype)
                                            << " mode " << static_cast<int>(mode));
            Net net;
            ggml_backend_cpu_set_n_threads(net.backend(), mode == Mode::ggml_threads ? 3 : 1);
            Rng rng(static_cast<uint32_t>(c.k + c.n * 3 + c.m));
            std::vector<float> wh, xh;
            ggml_tensor *ws =
                net.rand(rng, c.wtype == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32, {c.k, c.n}, 1.0f, &wh);
            ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {c.k, c.m}, 1.0f, &xh);
            ggml_tensor *w = c.wtype == GGML_TYPE_Q8_0 ? ggml_cast(net.ctx(), ws, GGML_TYPE_Q8_0) : ws;
            ASSERT_TRUE(velora::ops::mat_vec_fits(w, x));
            ggml_tensor *y = mul_mat_vec(net.ctx(), w, x, true);
            ggml_tensor *ref = ggml_mul_mat(net.ctx(), w, x);
            ASSERT_EQ(y->op, GGML_OP_CUSTOM);
            ASSERT_EQ(y->ne[0], c.n);
            ASSERT_EQ(y->ne[1], c.m);
            {
                velora::FanOutScope scope(mode == Mode::pool ? 4 : 1);
                net.compute({y, ref});
            }
            const std::vector<float> got = Net::read(y), want = Net::read(ref);
            ASSERT_EQ(got.size(), want.size());
            double worst = 0.0;
            for (int64_t r = 0; r < c.m; ++r)
                for (int64_t o = 0; o < c.n; ++o) {
                    double magnitude = 0.0;
                    for (int64_t i = 0; i < c.k; ++i)
                        magnitude += std::fabs(static_cast<double>(wh[static_cast<size_t>(o * c.k + i)]) *
                                               xh[static_cast<size_t>(r * c.k + i)]);
                    const size_t at = static_cast<size_t>(r * c.n + o);
                    worst = std::max(worst, std::fabs(got[at] - want[at]) / magnitude);
                }
            EXPECT_LE(worst, k_tolerance);
        }
}

TEST(MatVecOp, LeavesOtherProductsToTheOtherRoutes) {
    Net net;
    Rng rng(5);
    ggml_context *ctx = net.ctx();
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F16, {512, 600}, 1.0f, nullptr);
    ggml_tensor *small = net.rand(rng, GGML_TYPE_F16, {64, 64}, 1.0f, nullptr);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {512, 2}, 1.0f, nullptr);
    ggml_tensor *tall = net.rand(rng, GGML_TYPE_F32, {512, velora::ops::k_sgemm_min_rows}, 1.0f, nullptr);
    ggml_tensor *xs = net.rand(rng, GGML_TYPE_F32, {64, 2}, 1.0f, nullptr);
    ggml_tensor *x16 = net.rand(rng, GGML_TYPE_F16, {512, 2}, 1.0f, nullptr);
    net.upload();
    const struct {
        const char *what;
        ggml_tensor *w, *x;
        bool host;
        ggml_op op;
    } cases[] = {
        {"not on the CPU backend", w, x, false, GGML_OP_MUL_MAT},
        {"a weight too small to spread", small, xs, true, GGML_OP_MUL_MAT},
        {"an F16 x", w, x16, true, GGML_OP_MUL_MAT},
        {"enough rows for sgemm", w, tall, true, GGML_OP_CUSTOM},
    };
    for (const auto &c : cases) {
        ggml_tensor *y = mul_mat_vec(ctx, c.w, c.x, c.host);
        EXPECT_EQ(y->op, c.op) << c.what;
        EXPECT_FALSE(velora::ops::mat_vec_fits(c.w, c.x) && c.host) << c.what;
    }
    EXPECT_NE(std::string(ggml_get_name(mul_mat_vec(ctx, w, tall, true))).find(".sgemm"), std::string::npos);
    EXPECT_NE(std::string(ggml_get_name(mul_mat_vec(ctx, w, x, true))).find(".mv"), std::string::npos);
}

} // namespace
