// The blocked transposed copy against ggml's copy of a transposed view: shapes that leave partial
// blocks, planes over the third and fourth dimensions, more threads than blocks, and the inputs it
// leaves to ggml.
#include <gtest/gtest.h>

#include <vector>

#include "common/nn/transpose_op.h"
#include "net_harness.h"

namespace {

using namespace nettest;

TEST(TransposedCopy, SameValuesAsGgmlsCopyOfATransposedView) {
    const struct {
        std::initializer_list<int64_t> dims;
        int threads;
    } cases[] = {
        {{1, 1}, 1},         // one value
        {{37, 70}, 3},       // partial blocks both ways
        {{64, 32, 3}, 4},    // whole blocks, three planes
        {{5, 33, 2, 2}, 16}, // four dimensions; more threads than blocks
    };
    for (const auto &c : cases) {
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(static_cast<uint32_t>(c.threads));
        ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, c.dims, 1.0f, nullptr);
        SCOPED_TRACE(testing::Message() << x->ne[0] << "x" << x->ne[1] << "x" << x->ne[2] << "x" << x->ne[3]);
        ggml_context *ctx = net.ctx();
        ggml_tensor *own = velora::ops::transposed_copy(ctx, ggml_scale(ctx, x, 1.0f), true);
        ggml_tensor *ref = velora::ops::transposed_copy(ctx, x, false);
        EXPECT_EQ(own->op, GGML_OP_CUSTOM);
        EXPECT_EQ(ref->op, GGML_OP_CONT);
        for (int d = 0; d < 4; ++d)
            EXPECT_EQ(own->ne[d], ref->ne[d]) << d;
        net.compute({own, ref});
        EXPECT_EQ(Net::read(own), Net::read(ref));
    }
}

TEST(TransposedCopy, LeavesOtherInputsToGgml) {
    Net net;
    Rng rng(2);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {8, 6}, 1.0f, nullptr);
    ggml_tensor *h = net.rand(rng, GGML_TYPE_F16, {8, 6}, 1.0f, nullptr);
    ggml_context *ctx = net.ctx();
    EXPECT_EQ(velora::ops::transposed_copy(ctx, ggml_view_2d(ctx, x, 4, 6, x->nb[1], 0), true)->op, GGML_OP_CONT);
    EXPECT_EQ(velora::ops::transposed_copy(ctx, h, true)->op, GGML_OP_CONT);
}

} // namespace
