// The encoder graph's plan: stages per frame rate, subsampling lengths, the padding and mask inputs a
// stage needs, the collapse of too short a sequence and the recorded taps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/granite5_ctc/encoder_graph.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

namespace g5 = velora::granite5_ctc;
using velora_test::Granite5CtcFixture;
using velora_test::Granite5CtcProfile;

// Builds encoder graphs without computing them and inspects the plan: tensor shapes, which
// optional inputs exist, and tap names. The ggml context is made with no_alloc, so the 16 MiB hold
// only tensor and graph records, never tensor data. Each build starts in such a guard and then
// hands its context to the object that also owns the model, which keeps the returned tensor
// pointers valid until the end of the test.
struct GraphCtx {
    ggml_context *ctx = nullptr;
    GraphCtx() {
        ggml_init_params p{size_t{16} << 20, nullptr, true};
        ctx = ggml_init(p);
    }
    ~GraphCtx() { ggml_free(ctx); }
};

// Loads a tiny model and owns the context of each graph built on it, so an EncoderBuild must not
// be used after this object is gone.
struct Built {
    granite5_ctc_test::ModelPtr m;
    explicit Built(Granite5CtcProfile p = Granite5CtcProfile::tiny()) {
        // A constructor can't use ASSERT, which returns from the function, so a failed load is
        // only recorded here and the tests check m before building.
        EXPECT_EQ(granite5_ctc_test::load_fixture(Granite5CtcFixture(p), {}, m), VELORA_OK);
    }
    g5::EncoderBuild build(int32_t t_enc, const std::vector<int32_t> &lengths = {}) {
        GraphCtx g;
        g5::EncoderBuild b = g5::build_encoder_graph(g.ctx, m->weights, m->hparams, t_enc, lengths);
        // Takes over the context even when no graph came out, so that it is freed either way.
        ctxs.push_back(g.ctx);
        // Cleared because the guard's destructor would otherwise free the context now and the list
        // would free it again later; ggml_free ignores null.
        g.ctx = nullptr;
        return b;
    }
    // Runs before the members are destroyed, so the graphs go before the model whose weights they
    // refer to.
    ~Built() {
        for (ggml_context *c : ctxs)
            ggml_free(c);
    }
    std::vector<ggml_context *> ctxs;
};

TEST(Granite5CtcGraph, StagesFollowTheFrameRate) {
    struct Case {
        int32_t t_enc;
        std::vector<int32_t> lengths;
        std::vector<int32_t> stage_frames;
        int32_t t_out;
        std::vector<int32_t> out_lengths;
        // Set where the stage's frame count is no multiple of the block length 8: 16 and 8 fit,
        // while 7, 3, 11 and 5 need filling up.
        std::vector<bool> zero_pad; // per stage
        // Needed only when an item is shorter than the batch's frame count. Two items of 11 frames
        // go without, but 11 and 6 need one in both stages.
        bool frame_masks;
    };
    // Block length 8, block 1 halves the rate: blocks 0 and 1 at T_enc, block 2 at floor(T_enc / 2).
    const Case cases[] = {
        {16, {}, {16, 8}, 8, {8}, {false, false}, false},
        {7, {}, {7, 3}, 3, {3}, {true, true}, false},
        {11, {11, 11}, {11, 5}, 5, {5, 5}, {true, true}, false},
        {11, {11, 6}, {11, 5}, 5, {5, 3}, {true, true}, true},
    };
    Built b;
    ASSERT_NE(b.m, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t_enc);
        const g5::EncoderBuild e = b.build(c.t_enc, c.lengths);
        ASSERT_NE(e.graph, nullptr);
        ASSERT_EQ(e.stages.size(), c.stage_frames.size());
        for (size_t i = 0; i < e.stages.size(); ++i) {
            EXPECT_EQ(e.stages[i].T_s, c.stage_frames[i]);
            EXPECT_EQ(e.stages[i].zero_pad != nullptr, c.zero_pad[i]);
            EXPECT_EQ(e.stages[i].frame_mask != nullptr, c.frame_masks);
        }
        // The halving block still counts to the stage it reads from, so blocks 0 and 1 share stage
        // 0 and block 2 opens stage 1.
        EXPECT_EQ(e.block_stage, (std::vector<int32_t>{0, 0, 1}));
        EXPECT_EQ(e.T_out, c.t_out);
        EXPECT_EQ(e.out_lengths, c.out_lengths);
        // An empty length list means one item that fills all frames.
        const int64_t B = std::max<int64_t>(1, static_cast<int64_t>(c.lengths.size()));
        EXPECT_EQ(e.logits->ne[0], b.m->hparams.output_dim);
        EXPECT_EQ(e.logits->ne[1], c.t_out);
        EXPECT_EQ(e.logits->ne[2], B);
        // The blocks of all items lie along one dimension. 11 frames make 2 blocks of 8, so two
        // items give 4.
        EXPECT_EQ(e.stages[0].pad_mask->ne[2], e.stages[0].n_blocks * B);
    }
}

TEST(Granite5CtcGraph, OneFrameCollapsesAtTheSubsamplingBlock) {
    Built b;
    ASSERT_NE(b.m, nullptr);
    velora_test::LogCapture log;
    // One frame halves to floor(1 / 2) = 0, and the build reports this with a null graph and an
    // error naming the block. The log capture has to exist before this call.
    const g5::EncoderBuild e = b.build(1);
    EXPECT_EQ(e.graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames "
                                          "at subsampling block 1 (T_enc=1)"));
    // Without subsampling one frame is enough.
    Granite5CtcProfile p = Granite5CtcProfile::tiny();
    // The fixture is made from the profile, so the change must come before the model is loaded.
    p.subsample_layers.clear();
    Built flat(p);
    ASSERT_NE(flat.m, nullptr);
    EXPECT_NE(flat.build(1).graph, nullptr);
}

TEST(Granite5CtcGraph, TapsNameTheBlocksAndTheSelfConditioning) {
    Built b;
    ASSERT_NE(b.m, nullptr);
    const g5::EncoderBuild e = b.build(9);
    std::vector<std::string> names;
    for (const auto &t : e.taps)
        names.push_back(t.first);
    for (const char *n :
         {"mel.in", "enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.2.post_ff2", "enc.block.2.out",
          "enc.ctc.mid_logits", "enc.ctc.mid_injection", "enc.out", "enc.ctc_logits"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    // Parts are shown up to one block past the last subsampling block only.
    Granite5CtcProfile p = Granite5CtcProfile::tiny();
    // With the halving in block 0, block 1 is the last to expose its inner parts, and block 2
    // keeps just its output tap. In the default profile block 1 halves, which is why block 2 shows
    // its parts above.
    p.subsample_layers = {0};
    Built early(p);
    ASSERT_NE(early.m, nullptr);
    names.clear();
    // The loop binds to a member of the temporary, which keeps the whole build result alive until
    // the loop ends.
    for (const auto &t : early.build(9).taps)
        names.push_back(t.first);
    EXPECT_NE(std::find(names.begin(), names.end(), "enc.block.1.post_conv"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "enc.block.2.post_conv"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "enc.block.2.out"), names.end());
}

} // namespace
