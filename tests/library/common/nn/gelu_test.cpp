// The erf GELU kernel against a double-precision reference, and its graph form against ggml's own.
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
