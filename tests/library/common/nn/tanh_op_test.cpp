// The vectorised tanh against a double-precision one over the whole float line (both sides of the
// switch from the series to the exponential form, tiny and huge values, infinities and NaN), and its
// graph form against ggml's own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/nn/tanh_op.h"
#include "net_harness.h"

namespace {

using namespace nettest;

// Units in the last place of `want` between got and want.
double ulps(float got, double want) {
    const float w = static_cast<float>(want), away = std::copysign(std::numeric_limits<float>::infinity(), w);
    const double ulp = std::fabs(static_cast<double>(std::nextafter(w, away)) - w);
    return std::fabs(static_cast<double>(got) - want) / ulp;
}

TEST(TanhRows, WithinFewUlpsOnTheWholeLine) {
    // Every 997th float from the smallest subnormal up to 20, both signs.
    std::vector<float> x;
    for (uint32_t bits = 1; bits < 0x41A00000u; bits += 997) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        x.push_back(v);
        x.push_back(-v);
    }
    for (float v : {0.55f, std::nextafter(0.55f, 0.0f), 9.1f, 1e-30f})
        x.insert(x.end(), {v, -v});
    std::vector<float> y(x.size());
    velora::ops::tanh_rows(x.data(), y.data(), static_cast<int64_t>(x.size()));
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double e = ulps(y[i], std::tanh(static_cast<double>(x[i])));
        ASSERT_LE(e, 3.0) << "x=" << x[i];
        worst = std::max(worst, e);
        ASSERT_EQ(std::signbit(y[i]), std::signbit(x[i])) << "x=" << x[i];
    }
    EXPECT_GT(worst, 0.0);
    // In place gives the same values.
    std::vector<float> z = x;
    velora::ops::tanh_rows(z.data(), z.data(), static_cast<int64_t>(z.size()));
    EXPECT_EQ(z, y);
}

TEST(TanhRows, ZeroInfinitiesAndNan) {
    const float inf = std::numeric_limits<float>::infinity();
    float x[] = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 100.0f};
    float y[6];
    velora::ops::tanh_rows(x, y, 6);
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_TRUE(std::signbit(y[1]));
    EXPECT_EQ(y[2], 1.0f);
    EXPECT_EQ(y[3], -1.0f);
    EXPECT_TRUE(std::isnan(y[4]));
    EXPECT_EQ(y[5], 1.0f);
}

TEST(TanhGraph, HostKernelAgreesWithGgmlAndFallsBack) {
    Net net;
    ggml_backend_cpu_set_n_threads(net.backend(), 3);
    Rng rng(9);
    std::vector<float> xh;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {41, 13}, 4.0f, &xh);
    ggml_context *ctx = net.ctx();
    ggml_tensor *own = velora::ops::tanh_f32(ctx, ggml_scale(ctx, x, 1.0f), true);
    ggml_tensor *ref = velora::ops::tanh_f32(ctx, x, false);
    ggml_tensor *strided = velora::ops::tanh_f32(ctx, ggml_view_2d(ctx, x, 20, 13, x->nb[1], 0), true);
    EXPECT_EQ(own->op, GGML_OP_MAP_CUSTOM1);
    EXPECT_EQ(ref->op, GGML_OP_UNARY);
    EXPECT_EQ(strided->op, GGML_OP_UNARY);
    net.compute({own, ref});
    const std::vector<float> a = Net::read(own), b = Net::read(ref);
    ASSERT_EQ(a.size(), xh.size());
    std::vector<float> want(xh.size());
    velora::ops::tanh_rows(xh.data(), want.data(), static_cast<int64_t>(xh.size()));
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i], want[i]) << i; // split over threads, the same kernel
        EXPECT_NEAR(a[i], b[i], 4e-7f * std::max(1e-3f, std::fabs(b[i]))) << i;
    }
}

} // namespace
