// The forms that take a sequence a block of frames at a time and add each block into their result in
// place equal the whole-sequence forms: blocks of 32 frames over 70 (a short last block), and the
// whole-sequence form for a sequence of one block.
#include <gtest/gtest.h>

#include <vector>

#include "common/nn/conformer.h"
#include "common/nn/glu_op.h"
#include "common/nn/graph_ops.h"
#include "net_harness.h"

namespace {

using namespace nettest;
namespace conf = velora::conformer;
namespace ops = velora::ops;

constexpr int kD = 16, kInner = 24, kRows = 32;

std::vector<double> widened(const std::vector<float> &v) { return std::vector<double>(v.begin(), v.end()); }

TEST(RowBlocks, FeedForwardHalfEqualsTheWholeSequence) {
    for (int frames : {70, 20}) {
        SCOPED_TRACE(frames);
        Net net;
        Rng rng{7};
        std::vector<float> xv, nw, nb, uw, ub, dw, db;
        ggml_tensor *x_whole = net.rand(rng, GGML_TYPE_F32, {kD, frames, 1}, 1.0f, &xv);
        ggml_tensor *x_rows = net.data(GGML_TYPE_F32, {kD, frames, 1}, xv);
        ggml_tensor *norm_w = net.rand(rng, GGML_TYPE_F32, {kD}, 0.5f, &nw);
        ggml_tensor *norm_b = net.rand(rng, GGML_TYPE_F32, {kD}, 0.2f, &nb);
        ggml_tensor *up_w = net.rand(rng, GGML_TYPE_F32, {kD, kInner}, 0.4f, &uw);
        ggml_tensor *up_b = net.rand(rng, GGML_TYPE_F32, {kInner}, 0.2f, &ub);
        ggml_tensor *down_w = net.rand(rng, GGML_TYPE_F32, {kInner, kD}, 0.4f, &dw);
        ggml_tensor *down_b = net.rand(rng, GGML_TYPE_F32, {kD}, 0.2f, &db);
        ggml_tensor *whole = conf::macaron_ff_residual(net.ctx(), x_whole, norm_w, norm_b, up_w, up_b, down_w, down_b);
        const std::vector<float> want = net.compute({whole});
        net.new_graph();
        ggml_tensor *rows =
            conf::macaron_ff_residual_rows(net.ctx(), x_rows, norm_w, norm_b, up_w, up_b, down_w, down_b, kRows);
        ASSERT_EQ(ggml_nelements(rows), ggml_nelements(x_rows));
        EXPECT_LT(max_rel_diff(net.compute({rows}), widened(want)), 1e-6);
    }
}

TEST(RowBlocks, GatedTransposeEqualsTheWholeSequence) {
    Net net;
    Rng rng{9};
    std::vector<float> xv, wv, bv;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {kD, 70, 1}, 1.0f, &xv);
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F32, {kD, 2 * kInner}, 0.4f, &wv);
    ggml_tensor *b = net.rand(rng, GGML_TYPE_F32, {2 * kInner}, 0.2f, &bv);
    ggml_tensor *whole = ops::glu_transposed(net.ctx(), ops::linear(net.ctx(), x, w, b), true);
    ASSERT_NE(whole, nullptr);
    const auto expand = [&](ggml_tensor *rows) { return ops::linear(net.ctx(), rows, w, b); };
    ggml_tensor *rows = ops::glu_transposed_rows(net.ctx(), x, kRows, true, expand);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->ne[0], 70);
    EXPECT_EQ(rows->ne[1], kInner);
    net.compute({whole, rows});
    EXPECT_LT(max_rel_diff(Net::read(rows), widened(Net::read(whole))), 1e-6);
    // One block, another backend or a batch: no block form.
    EXPECT_EQ(ops::glu_transposed_rows(net.ctx(), x, 70, true, expand), nullptr);
    EXPECT_EQ(ops::glu_transposed_rows(net.ctx(), x, kRows, false, expand), nullptr);
}

} // namespace
