// The depthwise convolution with its folded norm and SiLU against a direct double-precision sum:
// channels past the last whole block of the kernel's registers, F16 and F32 kernels, windows of
// output frames at either edge (the zero frames outside x) and in the middle, more threads than
// frames; and the inputs it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/nn/depthwise_op.h"
#include "net_harness.h"

namespace {

using namespace nettest;
namespace ops = velora::ops;

// y(c, t) for output frames [t0, t0 + n), [C, n] flattened.
std::vector<double> direct(const std::vector<float> &x, const std::vector<float> &k, const std::vector<float> &scale,
                           const std::vector<float> &shift, int64_t channels, int64_t frames, int64_t taps, int pad,
                           int64_t t0, int64_t n) {
    std::vector<double> y(static_cast<size_t>(channels * n));
    for (int64_t t = t0; t < t0 + n; ++t)
        for (int64_t c = 0; c < channels; ++c) {
            double s = 0.0;
            for (int64_t j = 0; j < taps; ++j) {
                const int64_t at = t + j - pad;
                if (at >= 0 && at < frames) s += double{k[c * taps + j]} * x[at * channels + c];
            }
            const double v = s * scale[c] + shift[c];
            y[static_cast<size_t>((t - t0) * channels + c)] = v / (1.0 + std::exp(-v));
        }
    return y;
}

TEST(DepthwiseScaleSilu, AgreesWithTheDirectSum) {
    const struct {
        int64_t channels, frames, taps;
        int pad;
        int64_t t0, n;
        ggml_type kernel_type;
        int threads;
    } cases[] = {
        {70, 40, 5, 2, 0, 40, GGML_TYPE_F32, 1},  // all frames; a block of 64 channels and 6 left
        {128, 40, 15, 7, 0, 9, GGML_TYPE_F16, 3}, // the first frames: taps before x
        {64, 40, 15, 7, 31, 9, GGML_TYPE_F32, 2}, // the last frames: taps past x
        {16, 30, 3, 1, 10, 7, GGML_TYPE_F16, 8},  // the middle, more threads than frames
        {8, 20, 4, 0, 0, 17, GGML_TYPE_F32, 2},   // no padding: fewer frames out than in
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.taps << " taps, frames " << c.t0 << "+" << c.n);
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(static_cast<uint32_t>(c.channels + c.taps));
        std::vector<float> xv, kv, sv, hv;
        ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {c.channels, c.frames}, 2.0f, &xv);
        ggml_tensor *k = net.rand(rng, c.kernel_type, {c.taps, 1, c.channels}, 0.6f, &kv);
        ggml_tensor *scale = net.rand(rng, GGML_TYPE_F32, {c.channels}, 1.5f, &sv);
        ggml_tensor *shift = net.rand(rng, GGML_TYPE_F32, {c.channels}, 0.5f, &hv);
        ggml_tensor *y = ops::depthwise_scale_silu(net.ctx(), x, k, scale, shift, c.pad, c.t0, c.n, true);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(y->ne[0], c.channels);
        EXPECT_EQ(y->ne[1], c.n);
        EXPECT_LT(
            max_rel_diff(net.compute({y}), direct(xv, kv, sv, hv, c.channels, c.frames, c.taps, c.pad, c.t0, c.n)),
            1e-5);
    }
}

TEST(DepthwiseScaleSilu, RefusesWhatItDoesNotTake) {
    Net net;
    Rng rng(4);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {8, 20}, 1.0f, nullptr);
    ggml_tensor *k = net.rand(rng, GGML_TYPE_F32, {5, 1, 8}, 1.0f, nullptr);
    ggml_tensor *k_other = net.rand(rng, GGML_TYPE_F32, {5, 1, 9}, 1.0f, nullptr);
    ggml_tensor *s = net.rand(rng, GGML_TYPE_F32, {8}, 1.0f, nullptr);
    ggml_tensor *s_short = net.rand(rng, GGML_TYPE_F32, {7}, 1.0f, nullptr);
    ggml_context *ctx = net.ctx();
    EXPECT_NE(ops::depthwise_scale_silu(ctx, x, k, s, s, 2, 0, 20, true), nullptr);
    EXPECT_EQ(ops::depthwise_scale_silu(ctx, x, k, s, s, 2, 0, 20, false), nullptr); // another backend
    EXPECT_EQ(ops::depthwise_scale_silu(ctx, x, k, s, s, 2, 1, 20, true), nullptr);  // past the last frame
    EXPECT_EQ(ops::depthwise_scale_silu(ctx, x, k, s, s, 2, -1, 5, true), nullptr);  // before the first
    EXPECT_EQ(ops::depthwise_scale_silu(ctx, x, k, s, s, 2, 0, 0, true), nullptr);   // no frames
    EXPECT_EQ(ops::depthwise_scale_silu(ctx, x, k, s, s, -1, 0, 5, true), nullptr);  // negative padding
    EXPECT_EQ(ops::depthwise_scale_silu(ctx, x, k_other, s, s, 2, 0, 5, true), nullptr);
    EXPECT_EQ(ops::depthwise_scale_silu(ctx, x, k, s_short, s, 2, 0, 5, true), nullptr);
    EXPECT_EQ(ops::depthwise_scale_silu(ctx, ggml_view_2d(ctx, x, 4, 20, x->nb[1], 0), k, s, s, 2, 0, 5, true),
              nullptr);
}

} // namespace
