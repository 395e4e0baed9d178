// The gated linear unit with its transpose against ggml's sigmoid, product and copy of a transposed
// view: partial blocks, batches, more threads than blocks; the sigmoid at its extremes; and the
// inputs it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/nn/glu_op.h"
#include "net_harness.h"

namespace {

using namespace nettest;

// Each row of h holds 2d floats: the first d are the values, the last d the gates. The result has
// the steps innermost, so h of [2d, T, B] gives [T, d, B].
TEST(GluTransposed, AgreesWithGgmlsGateAndTranspose) {
    const struct {
        std::initializer_list<int64_t> dims;
        int threads;
    } cases[] = {
        {{2, 1}, 1},       // one channel, one step
        {{70, 45}, 3},     // partial blocks both ways
        {{128, 64, 2}, 4}, // whole blocks, two batch entries
        {{6, 5, 3}, 16},   // more threads than blocks
    };
    for (const auto &c : cases) {
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(static_cast<uint32_t>(3 + c.threads));
        ggml_tensor *h = net.rand(rng, GGML_TYPE_F32, c.dims, 6.0f, nullptr);
        SCOPED_TRACE(testing::Message() << h->ne[0] << "x" << h->ne[1] << "x" << h->ne[2]);
        ggml_context *ctx = net.ctx();
        // Scaling by 1 changes no value, but it makes the operation's input a node computed in the
        // graph instead of the leaf h that the reference reads.
        ggml_tensor *own = velora::ops::glu_transposed(ctx, ggml_scale(ctx, h, 1.0f), true);
        ASSERT_NE(own, nullptr);
        // For the {70, 45} case d is 35, so the gate view starts 35 * 4 = 140 bytes into each row.
        const int64_t d = h->ne[0] / 2;
        ggml_tensor *a = ggml_view_3d(ctx, h, d, h->ne[1], h->ne[2], h->nb[1], h->nb[2], 0);
        ggml_tensor *g = ggml_view_3d(ctx, h, d, h->ne[1], h->ne[2], h->nb[1], h->nb[2], d * sizeof(float));
        // Both views keep h's row stride of 2d floats, so they are copied to dense rows before the
        // sigmoid and the product. ggml_transpose only swaps extents and strides; the outer
        // ggml_cont puts the elements in the new order, which the flat comparison below relies on.
        ggml_tensor *ref =
            ggml_cont(ctx, ggml_transpose(ctx, ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)))));
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(own->ne[k], ref->ne[k]) << k;
        net.compute({own, ref});
        const std::vector<float> got = Net::read(own), want = Net::read(ref);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 1e-6f * std::max(1.0f, std::fabs(want[i]))) << i;
    }
}

TEST(GluTransposed, SigmoidAtItsExtremes) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float x, want;
    } cases[] = {{0.0f, 0.5f}, {-inf, 0.0f}, {inf, 1.0f}, {200.0f, 1.0f}, {-200.0f, 0.0f}};
    // Exact equality holds at 200 and -200 too: e^-200 is far below the smallest float, so the
    // results round to 1 and 0.
    for (const auto &c : cases)
        EXPECT_EQ(velora::ops::sigmoid(c.x), c.want) << c.x;
    // The bound is relative, so the small results count as well: at -30 the sigmoid is about
    // 9.4e-14, and returning plain 0 there would fail.
    for (float x = -30.0f; x <= 30.0f; x += 0.37f) {
        const double want = 1.0 / (1.0 + std::exp(-static_cast<double>(x)));
        EXPECT_NEAR(velora::ops::sigmoid(x), want, 4e-7 * want) << x;
    }
}

TEST(GluTransposed, RefusesWhatItDoesNotTake) {
    Net net;
    Rng rng(5);
    ggml_tensor *odd = net.rand(rng, GGML_TYPE_F32, {7, 4}, 1.0f, nullptr);
    ggml_tensor *half = net.rand(rng, GGML_TYPE_F16, {8, 4}, 1.0f, nullptr);
    ggml_tensor *even = net.rand(rng, GGML_TYPE_F32, {8, 4}, 1.0f, nullptr);
    ggml_context *ctx = net.ctx();
    EXPECT_EQ(velora::ops::glu_transposed(ctx, odd, true), nullptr);
    EXPECT_EQ(velora::ops::glu_transposed(ctx, half, true), nullptr);
    EXPECT_EQ(velora::ops::glu_transposed(ctx, even, false), nullptr);
    // The view takes 4 floats of each 8-float row, so its type and even width are acceptable but
    // its rows are not contiguous.
    EXPECT_EQ(velora::ops::glu_transposed(ctx, ggml_view_2d(ctx, even, 4, 4, even->nb[1], 0), true), nullptr);
}

} // namespace
