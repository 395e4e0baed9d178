// The forms that take a sequence a block of frames at a time and add each block into their result in
// place equal the whole-sequence forms: blocks of 32 frames over 70 (a short last block), and the
// whole-sequence form for a sequence of one block. The convolution module on channels-innermost
// frames equals the one through time-major copies.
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

// The two widths differ, so a mix-up of model and inner channels shows as a shape mismatch. With
// kRows = 32, 70 frames split into 32 + 32 + 6, while 20 frames fit in one block.
constexpr int kD = 16, kInner = 24, kRows = 32;

// max_rel_diff is given its reference in double. Every float converts to double exactly, so this
// adds no error of its own.
std::vector<double> widened(const std::vector<float> &v) { return std::vector<double>(v.begin(), v.end()); }

TEST(RowBlocks, FeedForwardHalfEqualsTheWholeSequence) {
    for (int frames : {70, 20}) {
        SCOPED_TRACE(frames);
        Net net;
        Rng rng{7};
        std::vector<float> xv, nw, nb, uw, ub, dw, db;
        ggml_tensor *x_whole = net.rand(rng, GGML_TYPE_F32, {kD, frames, 1}, 1.0f, &xv);
        // The rows form adds its blocks into its own input, so it gets a second tensor with the
        // same values and x_whole stays untouched.
        ggml_tensor *x_rows = net.data(GGML_TYPE_F32, {kD, frames, 1}, xv);
        ggml_tensor *norm_w = net.rand(rng, GGML_TYPE_F32, {kD}, 0.5f, &nw);
        ggml_tensor *norm_b = net.rand(rng, GGML_TYPE_F32, {kD}, 0.2f, &nb);
        ggml_tensor *up_w = net.rand(rng, GGML_TYPE_F32, {kD, kInner}, 0.4f, &uw);
        ggml_tensor *up_b = net.rand(rng, GGML_TYPE_F32, {kInner}, 0.2f, &ub);
        ggml_tensor *down_w = net.rand(rng, GGML_TYPE_F32, {kInner, kD}, 0.4f, &dw);
        ggml_tensor *down_b = net.rand(rng, GGML_TYPE_F32, {kD}, 0.2f, &db);
        ggml_tensor *whole = conf::macaron_ff_residual(net.ctx(), x_whole, norm_w, norm_b, up_w, up_b, down_w, down_b);
        // The result is copied to the host before the second graph is started, so the later
        // comparison does not depend on tensors of the first graph.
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
    // The linear layer yields 2 * kInner = 48 channels and the gate folds the two halves into
    // kInner = 24, which is the ne[1] checked below.
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F32, {kD, 2 * kInner}, 0.4f, &wv);
    ggml_tensor *b = net.rand(rng, GGML_TYPE_F32, {2 * kInner}, 0.2f, &bv);
    ggml_tensor *whole = ops::glu_transposed(net.ctx(), ops::linear(net.ctx(), x, w, b), true);
    ASSERT_NE(whole, nullptr);
    // The block form calls this on the rows it is working on. It is the same linear layer with the
    // same weights as in the whole form, so the two routes differ only in how the frames are
    // split.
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

TEST(RowBlocks, GateWithoutTransposeEqualsTheTransposedGate) {
    Net net;
    Rng rng{10};
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {kD, 70, 1}, 1.0f, nullptr);
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F32, {kD, 2 * kInner}, 0.4f, nullptr);
    ggml_tensor *b = net.rand(rng, GGML_TYPE_F32, {2 * kInner}, 0.2f, nullptr);
    ggml_tensor *whole = ops::glu_transposed(net.ctx(), ops::linear(net.ctx(), x, w, b), true); // [70, kInner]
    const auto expand = [&](ggml_tensor *rows) { return ops::linear(net.ctx(), rows, w, b); };
    ggml_tensor *rows = ops::glu_rows(net.ctx(), x, kRows, true, expand);
    ASSERT_NE(rows, nullptr);
    // Channels are innermost here, the opposite order to glu_transposed, so the two results cannot
    // be compared element by element as they stand.
    EXPECT_EQ(rows->ne[0], kInner);
    EXPECT_EQ(rows->ne[1], 70);
    net.compute({whole, rows});
    const std::vector<float> got = Net::read(rows), t = Net::read(whole);
    std::vector<double> want(got.size());
    // Reorders the transposed result into frame-by-frame rows. Frame 2, channel 3 goes to want[2 *
    // 24 + 3 = 51] and comes from t[3 * 70 + 2 = 212].
    for (int64_t f = 0; f < 70; ++f)
        for (int64_t c = 0; c < kInner; ++c)
            want[static_cast<size_t>(f * kInner + c)] = t[static_cast<size_t>(c * 70 + f)];
    EXPECT_LT(max_rel_diff(got, want), 1e-6);
    // A block of 70 rows covers the whole sequence, and the gate then returns null instead of a
    // result. A caller has to test for null and build the whole form itself, unlike with
    // macaron_ff_residual_rows, which still gives a result for 20 frames in blocks of 32.
    EXPECT_EQ(ops::glu_rows(net.ctx(), x, 70, true, expand), nullptr);
    EXPECT_EQ(ops::glu_rows(net.ctx(), x, kRows, false, expand), nullptr);
}

// Blocks of 64 frames over 150, the module's layer norm included: whole blocks take the sgemm
// operation that adds in place, the last one is too short for it.
TEST(RowBlocks, ConvolutionModuleOnChannelsInnermostFramesEqualsTheTransposedForm) {
    // 150 frames split into 64 + 64 + 22, so both the full-block and the short-block paths run in
    // one pass.
    constexpr int kTaps = 5, kFrames = 150, kGateRows = 64;
    for (ggml_type kernel_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(kernel_type));
        Net net;
        Rng rng{12};
        std::vector<float> xv;
        ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {kD, kFrames}, 1.0f, &xv);
        // A separate copy is needed because the in-place form writes its residual into its input,
        // while x is read by the layer norm and by both additions of the same graph.
        ggml_tensor *x_in_place = net.data(GGML_TYPE_F32, {kD, kFrames}, xv);
        conf::BlockView v;
        v.pointwise1_w = net.rand(rng, GGML_TYPE_F32, {kD, 2 * kInner}, 0.4f, nullptr);
        v.pointwise1_b = net.rand(rng, GGML_TYPE_F32, {2 * kInner}, 0.2f, nullptr);
        // One filter of kTaps values per gated channel. This is the only weight whose type follows
        // kernel_type; the others stay F32.
        v.depthwise_w = net.rand(rng, kernel_type, {kTaps, 1, kInner}, 0.5f, nullptr);
        v.bn_scale = net.rand(rng, GGML_TYPE_F32, {kInner}, 1.5f, nullptr);
        v.bn_shift = net.rand(rng, GGML_TYPE_F32, {kInner}, 0.5f, nullptr);
        v.pointwise2_w = net.rand(rng, GGML_TYPE_F32, {kInner, kD}, 0.4f, nullptr);
        v.pointwise2_b = net.rand(rng, GGML_TYPE_F32, {kD}, 0.2f, nullptr);
        v.norm_conv_w = net.rand(rng, GGML_TYPE_F32, {kD}, 1.0f, nullptr);
        v.norm_conv_b = net.rand(rng, GGML_TYPE_F32, {kD}, 0.3f, nullptr);
        net.upload(); // the modules see weights on the CPU
        conf::BlockParams p;
        p.d_model = kD;
        p.conv_kernel = kTaps;
        p.policy.direct_pw = true;
        p.policy.direct_dw_module = true;
        p.conv_gate_rows = kGateRows;
        ggml_context *ctx = net.ctx();
        // conv_module covers neither the layer norm nor the residual, so both are added around it
        // here. conv_module_residual_rows takes the raw frames and does both itself, which makes
        // the three results comparable.
        ggml_tensor *h = ops::layer_norm(ctx, x, v.norm_conv_w, v.norm_conv_b);
        ggml_tensor *transposed = ggml_add(ctx, x, conf::conv_module(ctx, h, v, p));
        // Switched on only after the first module is built, so `transposed` keeps the separate
        // route and the calls below see the flag. This relies on p being read while the graph is
        // built, so the order of these lines matters.
        p.policy.fused_dw_module = true;
        ggml_tensor *fused = ggml_add(ctx, x, conf::conv_module(ctx, h, v, p));
        ggml_tensor *in_place = conf::conv_module_residual_rows(ctx, x_in_place, v, p);
        ASSERT_NE(in_place, nullptr);
        net.compute({transposed, fused, in_place});
        // The transposed route is the yardstick for the other two. The test therefore shows that
        // the routes agree, not that they match an independent reference.
        const std::vector<double> want = widened(Net::read(transposed));
        EXPECT_LT(max_rel_diff(Net::read(fused), want), 1e-5);
        EXPECT_LT(max_rel_diff(Net::read(in_place), want), 1e-5);
        // A time mask: no in-place form.
        p.conv_time_mask = x;
        // The mask's values play no part: the refusal comes while the graph is being built, and
        // nothing is computed after it.
        EXPECT_EQ(conf::conv_module_residual_rows(ctx, x_in_place, v, p), nullptr);
    }
}

} // namespace
