// The normalisation over all values with a per-channel scale and shift against a double-precision
// one and against ggml's group norm: several thread counts giving the same values, a tensor whose
// spread is tiny against its mean (where a one-pass variance cancels), and the inputs it leaves to
// ggml.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/nn/whole_norm_op.h"
#include "net_harness.h"

namespace {

using namespace nettest;

// (x - mean) / sqrt(var + eps) * w + b in double, channels on dimension 0.
std::vector<double> reference(const std::vector<float> &x, const std::vector<float> &w, const std::vector<float> &b,
                              float eps) {
    double mean = 0.0, var = 0.0;
    for (float v : x)
        mean += v;
    mean /= static_cast<double>(x.size());
    for (float v : x)
        var += (v - mean) * (v - mean);
    var /= static_cast<double>(x.size());
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const size_t c = i % w.size();
        y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[c] + b[c];
    }
    return y;
}

TEST(WholeNormAffine, AgreesWithDoublePrecisionAndGgmlWhateverTheThreads) {
    const struct {
        int64_t channels, frames;
        float offset, spread;
    } cases[] = {
        {288, 501, 0.0f, 1.0f},   // moonshine's stem: tanh outputs
        {7, 3, 0.5f, 2.0f},       // fewer values than parts
        {16, 90, 1000.0f, 1e-2f}, // a spread tiny against the mean: no cancellation
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << "x" << c.frames << " offset " << c.offset);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            Net net;
            ggml_backend_cpu_set_n_threads(net.backend(), threads);
            Rng rng(11);
            std::vector<float> xh = rng.vec(static_cast<size_t>(c.channels * c.frames), c.spread), wh, bh;
            for (float &v : xh)
                v += c.offset;
            ggml_tensor *x = net.data(GGML_TYPE_F32, {c.channels, c.frames}, xh);
            ggml_tensor *w = net.rand(rng, GGML_TYPE_F32, {c.channels}, 2.0f, &wh);
            ggml_tensor *b = net.rand(rng, GGML_TYPE_F32, {c.channels}, 1.0f, &bh);
            ggml_context *ctx = net.ctx();
            ggml_tensor *own = velora::ops::whole_norm_affine(ctx, x, w, b, 1e-5f, true);
            ggml_tensor *ggml = velora::ops::whole_norm_affine(ctx, x, w, b, 1e-5f, false);
            EXPECT_EQ(own->op, GGML_OP_CUSTOM);
            net.compute({own, ggml});
            const std::vector<float> a = Net::read(own), g = Net::read(ggml);
            const std::vector<double> want = reference(xh, wh, bh, 1e-5f);
            for (size_t i = 0; i < a.size(); ++i) {
                const double scale = std::max(1.0, std::fabs(want[i]));
                ASSERT_NEAR(a[i], want[i], 2e-5 * scale) << i;
                // ggml's float mean leaves an error of half its unit against the spread.
                if (c.offset == 0.0f) {
                    ASSERT_NEAR(a[i], g[i], 2e-5 * scale) << i;
                }
            }
            if (first.empty())
                first = a;
            else
                EXPECT_EQ(a, first) << threads << " threads"; // the sums do not depend on the split
        }
    }
}

TEST(WholeNormAffine, LeavesOtherInputsToGgml) {
    Net net;
    Rng rng(2);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {8, 6}, 1.0f, nullptr);
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F32, {8}, 1.0f, nullptr);
    ggml_tensor *b = net.rand(rng, GGML_TYPE_F32, {8}, 1.0f, nullptr);
    ggml_tensor *w16 = net.rand(rng, GGML_TYPE_F16, {8}, 1.0f, nullptr);
    ggml_context *ctx = net.ctx();
    ggml_tensor *strided = ggml_view_2d(ctx, x, 4, 6, x->nb[1], 0);
    ggml_tensor *w4 = ggml_view_1d(ctx, w, 4, 0), *b4 = ggml_view_1d(ctx, b, 4, 0);
    EXPECT_NE(velora::ops::whole_norm_affine(ctx, strided, w4, b4, 1e-5f, true)->op, GGML_OP_CUSTOM);
    EXPECT_NE(velora::ops::whole_norm_affine(ctx, x, w16, b, 1e-5f, true)->op, GGML_OP_CUSTOM);
    EXPECT_NE(velora::ops::whole_norm_affine(ctx, x, w, b, 1e-5f, false)->op, GGML_OP_CUSTOM);
}

} // namespace
