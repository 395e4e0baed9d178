// The layer norm operation with its scale and shift against a double-precision reference and against
// ggml's norm, multiplication and addition, and its fall-backs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/nn/norm_op.h"
#include "net_harness.h"

namespace {

using namespace nettest;

std::vector<double> reference(const std::vector<float> &x, const std::vector<float> &w, const std::vector<float> &b,
                              int64_t n, float eps) {
    std::vector<double> y(x.size());
    for (size_t r = 0; r * n < x.size(); ++r) {
        const float *row = x.data() + r * n;
        double mean = 0.0, var = 0.0;
        for (int64_t i = 0; i < n; ++i)
            mean += row[i];
        mean /= static_cast<double>(n);
        for (int64_t i = 0; i < n; ++i)
            var += (row[i] - mean) * (row[i] - mean);
        const double scale = 1.0 / std::sqrt(var / static_cast<double>(n) + eps);
        for (int64_t i = 0; i < n; ++i)
            y[r * n + i] = (row[i] - mean) * scale * w[i] + (b.empty() ? 0.0 : b[i]);
    }
    return y;
}

TEST(LayerNormAffine, AgreesWithTheReferenceAndGgml) {
    const struct {
        std::initializer_list<int64_t> dims;
        int threads;
        bool shift;
        float offset; // added to every value: the variance must come from the centred values
    } cases[] = {
        {{1, 3}, 1, true, 0.0f},       // one value per row: all zeros, then the shift
        {{7, 5}, 2, true, 0.0f},       // a row width below one vector
        {{1000, 9, 2}, 4, true, 0.0f}, // rows across a batch
        {{64, 3}, 8, false, 0.0f},     // more threads than rows, no shift
        {{512, 6}, 3, true, 1000.0f},  // a large mean
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << *c.dims.begin() << " threads " << c.threads);
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(11);
        std::vector<float> xh, wh, bh;
        ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, c.dims, 3.0f, &xh);
        const int64_t n = x->ne[0];
        ggml_tensor *w = net.rand(rng, GGML_TYPE_F32, {n}, 2.0f, &wh);
        ggml_tensor *b = c.shift ? net.rand(rng, GGML_TYPE_F32, {n}, 1.0f, &bh) : nullptr;
        ggml_context *ctx = net.ctx();
        ggml_tensor *input = c.offset != 0.0f ? ggml_scale_bias(ctx, x, 1.0f, c.offset) : ggml_scale(ctx, x, 1.0f);
        for (float &v : xh)
            v += c.offset;
        const float eps = 1e-5f;
        ggml_tensor *own = velora::ops::layer_norm_affine(ctx, input, w, b, eps, true);
        ggml_tensor *ggml_form = velora::ops::layer_norm_affine(ctx, input, w, b, eps, false);
        EXPECT_EQ(own->op, GGML_OP_MAP_CUSTOM3);
        EXPECT_NE(ggml_form->op, GGML_OP_MAP_CUSTOM3);
        net.compute({own, ggml_form});
        const std::vector<float> a = Net::read(own), g = Net::read(ggml_form);
        const std::vector<double> want = reference(xh, wh, bh, n, eps);
        ASSERT_EQ(a.size(), want.size());
        // The offset case loses digits to the rounding of x itself (1000 + noise in single precision).
        const double tol = c.offset != 0.0f ? 1e-3 : 2e-5;
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_NEAR(a[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << i;
            ASSERT_NEAR(a[i], g[i], tol * std::max(1.0f, std::fabs(g[i]))) << i;
        }
    }
}

TEST(LayerNormAffine, OtherInputsTakeGgmlsOperations) {
    Net net;
    Rng rng(3);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {16, 4}, 1.0f, nullptr);
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F32, {16}, 1.0f, nullptr);
    ggml_tensor *w_short = net.rand(rng, GGML_TYPE_F32, {8}, 1.0f, nullptr);
    ggml_tensor *w_half = net.rand(rng, GGML_TYPE_F16, {16}, 1.0f, nullptr);
    ggml_context *ctx = net.ctx();
    ggml_tensor *strided = ggml_view_2d(ctx, x, 8, 4, x->nb[1], 0);
    EXPECT_EQ(velora::ops::layer_norm_affine(ctx, x, w, nullptr, 1e-5f, true)->op, GGML_OP_MAP_CUSTOM3);
    EXPECT_EQ(velora::ops::layer_norm_affine(ctx, strided, w_short, nullptr, 1e-5f, true)->op, GGML_OP_MUL);
    EXPECT_EQ(velora::ops::layer_norm_affine(ctx, x, w_short, nullptr, 1e-5f, true)->op, GGML_OP_MUL);
    EXPECT_EQ(velora::ops::layer_norm_affine(ctx, x, w_half, nullptr, 1e-5f, true)->op, GGML_OP_MUL);
    EXPECT_EQ(velora::ops::layer_norm_affine(ctx, x, nullptr, nullptr, 1e-5f, true)->op, GGML_OP_NORM);
}

} // namespace
