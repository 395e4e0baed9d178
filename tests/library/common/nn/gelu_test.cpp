// The erf GELU kernel against a double-precision reference, its graph form against ggml's own, and
// the fused bias and GELU of convolutions against the kernel on the biased values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/nn/gelu.h"
#include "net_harness.h"

namespace {

using namespace nettest;

double gelu_ref(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }

TEST(GeluErfRows, SinglePrecisionOnTheWholeLine) {
    // Dense over [-14, 14]: the far negative side, where 1 + erf cancels, must keep its relative
    // precision too; results near or below the end of the normal range only need to be tiny.
    const int n = 280001;
    std::vector<float> x(n), y(n);
    for (int i = 0; i < n; ++i)
        x[i] = -14.0f + 28.0f * static_cast<float>(i) / (n - 1);
    velora::ops::gelu_erf_rows(x.data(), y.data(), n);
    for (int i = 0; i < n; ++i) {
        const double ref = gelu_ref(x[i]);
        if (std::fabs(ref) > 1e-36)
            ASSERT_LE(std::fabs(y[i] - ref), 1e-5 * std::fabs(ref)) << "x=" << x[i];
        else
            ASSERT_LE(std::fabs(y[i]), 1e-36) << "x=" << x[i];
    }
    // In place gives the same values.
    std::vector<float> z = x;
    velora::ops::gelu_erf_rows(z.data(), z.data(), n);
    EXPECT_EQ(z, y);
}

TEST(GeluErfRows, ZeroInfinitiesAndNan) {
    const float inf = std::numeric_limits<float>::infinity();
    float x[] = {0.0f, inf, std::numeric_limits<float>::quiet_NaN(), 30.0f, -30.0f};
    float y[5];
    velora::ops::gelu_erf_rows(x, y, 5);
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[1], inf);
    EXPECT_TRUE(std::isnan(y[2]));
    EXPECT_EQ(y[3], 30.0f);
    EXPECT_EQ(y[4], 0.0f);
}

TEST(GeluErfGraph, HostKernelAgreesWithGgmlAndFallsBack) {
    Net net;
    Rng rng(4);
    std::vector<float> xh;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {37, 9}, 5.0f, &xh);
    ggml_tensor *own = velora::ops::gelu_erf(net.ctx(), ggml_scale(net.ctx(), x, 1.0f), true);
    ggml_tensor *ref = velora::ops::gelu_erf(net.ctx(), x, false);
    // A view of part of every row is not contiguous: ggml's operation.
    ggml_tensor *strided = velora::ops::gelu_erf(net.ctx(), ggml_view_2d(net.ctx(), x, 20, 9, x->nb[1], 0), true);
    EXPECT_EQ(own->op, GGML_OP_MAP_CUSTOM1);
    EXPECT_EQ(ref->op, GGML_OP_UNARY);
    EXPECT_EQ(strided->op, GGML_OP_UNARY);
    net.compute({own, ref});
    const std::vector<float> a = Net::read(own), b = Net::read(ref);
    ASSERT_EQ(a.size(), xh.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i], gelu_ref(xh[i]), 1e-6 * std::max(1.0, std::fabs(gelu_ref(xh[i])))) << i;
        EXPECT_NEAR(a[i], b[i], 2e-6 * std::max(1.0f, std::fabs(b[i]))) << i;
    }
}

TEST(GeluErfGraph, BiasPerChannelThenGelu) {
    const struct {
        std::initializer_list<int64_t> dims;
        int channel_dim;
        int threads;
    } cases[] = {
        {{50, 7}, 1, 3},       // a 1-D convolution's [L, C]
        {{6, 5, 4, 3}, 2, 4},  // a 2-D convolution's [W, H, C, N]
        {{9, 11, 1, 1}, 0, 2}, // the bias along the rows
        {{37, 7, 3}, 0, 16},   // channels innermost: rows split over more threads than there are
        {{3, 2, 5, 1}, 2, 16}, // more threads than planes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel dim " << c.channel_dim);
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(static_cast<uint32_t>(7 + c.channel_dim));
        std::vector<float> xh, bh;
        ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, c.dims, 4.0f, &xh);
        const int64_t channels = x->ne[c.channel_dim];
        ggml_tensor *b = net.rand(rng, GGML_TYPE_F32, {channels}, 2.0f, &bh);
        ggml_context *ctx = net.ctx();
        ggml_tensor *own = velora::ops::bias_gelu_erf(ctx, ggml_scale(ctx, x, 1.0f), b, c.channel_dim, true);
        ggml_tensor *fallback = velora::ops::bias_gelu_erf(ctx, x, b, c.channel_dim, false);
        EXPECT_EQ(own->op, GGML_OP_MAP_CUSTOM2);
        net.compute({own, fallback});
        const std::vector<float> a = Net::read(own), f = Net::read(fallback);
        ASSERT_EQ(a.size(), xh.size());
        int64_t plane = 1;
        for (int d = 0; d < c.channel_dim; ++d)
            plane *= x->ne[d];
        std::vector<float> biased(xh.size()), want(xh.size());
        for (size_t i = 0; i < xh.size(); ++i)
            biased[i] = xh[i] + bh[static_cast<size_t>(static_cast<int64_t>(i) / plane % channels)];
        velora::ops::gelu_erf_rows(biased.data(), want.data(), static_cast<int64_t>(biased.size()));
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i], want[i]) << i; // the same kernel on the same sums
            EXPECT_NEAR(f[i], want[i], 2e-6 * std::max(1.0f, std::fabs(want[i]))) << i;
        }
    }
}

TEST(GeluErfGraph, OnHostNeedsACpuBuffer) {
    Net net;
    Rng rng(1);
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F32, {4}, 1.0f, nullptr);
    EXPECT_FALSE(velora::ops::on_host(w)); // not allocated yet
    net.upload();
    EXPECT_TRUE(velora::ops::on_host(w));
    EXPECT_FALSE(velora::ops::on_host(nullptr));
}

} // namespace
