// The encoder input: frame counts and the one-sample extension, deltas of window 3, the stacked row
// layout, and the host-made attention inputs (position rows, block and frame masks, stage lengths).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite5_ctc/encode.h"
#include "arch/granite5_ctc/encoder_graph.h"
#include "arch/granite5_ctc/encoder_input.h"
#include "common/granite_conformer/encoder.h"
#include "harness.h"

namespace {

namespace g5 = velora::granite5_ctc;
using velora_test::Granite5CtcFixture;
using velora_test::Granite5CtcProfile;

// Checks the numbers computed on the host before the encoder runs. Samples pass through the mel
// front end, gain deltas and are stacked two frames to a row; the tests recompute the front end
// alone and compare it with the rows value by value. The masks, position rows and stage lengths
// come from plain functions and are compared with short lists written by hand. Comparisons are
// exact, as both sides take the same arithmetic or hold values that floats represent exactly.
struct Loaded {
    Granite5CtcFixture fx{Granite5CtcProfile::tiny()};
    granite5_ctc_test::ModelPtr m;
    Loaded() { EXPECT_EQ(granite5_ctc_test::load_fixture(fx, {}, m), VELORA_OK); }
};

TEST(Granite5CtcInput, FrameCountsAndExtension) {
    const struct {
        int samples;
        int t_enc;
    } cases[] = {{15840, 50}, {16000, 50}, {16160, 51}, {320, 1}};
    // A hop is 160 samples and a row takes two frames, so an odd number of hops is rounded up: 99
    // hops give 100 frames and 50 rows, 101 hops give 51 rows, and 320 samples give just one.
    Loaded l;
    ASSERT_NE(l.m, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> pcm = granite5_ctc_test::noise(c.samples / 16000.0);
        std::vector<float> out;
        int32_t t_enc = 0;
        ASSERT_EQ(g5::compute_encoder_input(*l.m->mel, l.m->hparams, pcm.data(), c.samples, 1, out, t_enc), VELORA_OK);
        EXPECT_EQ(t_enc, c.t_enc);
        // 32 values a row: two frames, each with 8 mels and 8 deltas.
        EXPECT_EQ(out.size(), static_cast<size_t>(c.t_enc) * 32);
    }
    // 15 840 samples (99 hops, an odd count) are read as 15 841 with a silent last sample.
    std::vector<float> pcm = granite5_ctc_test::noise(15840 / 16000.0);
    std::vector<float> a, b;
    int32_t ta = 0, tb = 0;
    ASSERT_EQ(g5::compute_encoder_input(*l.m->mel, l.m->hparams, pcm.data(), 15840, 1, a, ta), VELORA_OK);
    pcm.push_back(0.0f);
    ASSERT_EQ(g5::compute_encoder_input(*l.m->mel, l.m->hparams, pcm.data(), 15841, 1, b, tb), VELORA_OK);
    // Appending the silent sample by hand must change nothing, which shows that the extension adds
    // exactly one zero.
    EXPECT_EQ(a, b);
}

TEST(Granite5CtcInput, RefusesTooLittleAudio) {
    Loaded l;
    ASSERT_NE(l.m, nullptr);
    // One sample short of a hop.
    const std::vector<float> pcm(159, 0.1f);
    std::vector<float> out;
    // A nonzero start value shows that a refusal resets the row count, so a caller never sees an
    // old one.
    int32_t t_enc = 7;
    EXPECT_EQ(g5::compute_encoder_input(*l.m->mel, l.m->hparams, pcm.data(), 159, 1, out, t_enc),
              VELORA_ERR_AUDIO_TOO_SHORT);
    EXPECT_EQ(t_enc, 0);
    EXPECT_EQ(g5::compute_encoder_input(*l.m->mel, l.m->hparams, nullptr, 1600, 1, out, t_enc),
              VELORA_ERR_INVALID_ARGUMENT);
    // One hop and more, but fewer samples than the reflected first frame needs: the front end's own status.
    const std::vector<float> short_clip(200, 0.1f);
    EXPECT_EQ(g5::compute_encoder_input(*l.m->mel, l.m->hparams, short_clip.data(), 200, 1, out, t_enc),
              VELORA_ERR_AUDIO_TOO_SHORT);
}

TEST(Granite5CtcInput, DeltasOfWindowThreeRepeatTheEdges) {
    // Two bands of four frames, band-major.
    const std::vector<float> mel = {0, 1, 3, 6, 4, 4, 2, 0};
    // Each delta is half the difference between the next and the previous frame, with the edge
    // frame standing in for the missing neighbour. In band 0 the first is (1 - 0) / 2 = 0.5 and
    // the last (6 - 3) / 2 = 1.5. Band 1 starts at 0 because it repeats its own 4 and doesn't
    // reach back to the 6 that ends band 0.
    const std::vector<float> d = g5::window3_deltas(mel, 2, 4);
    const std::vector<float> want = {0.5f, 1.5f, 2.5f, 1.5f, 0.0f, -1.0f, -2.0f, -1.0f};
    EXPECT_EQ(d, want);
}

TEST(Granite5CtcInput, RowsStackFramesWithTheirDeltas) {
    Loaded l;
    ASSERT_NE(l.m, nullptr);
    // 0.2 s is 20 whole hops, an even count, so no sample is added and the front end can be run on
    // the same samples for comparison.
    const std::vector<float> pcm = granite5_ctc_test::noise(0.2);
    std::vector<float> rows;
    int32_t t_enc = 0;
    ASSERT_EQ(g5::compute_encoder_input(*l.m->mel, l.m->hparams, pcm.data(), 3200, 1, rows, t_enc), VELORA_OK);
    // The front end alone: 20 frames of 8 mels.
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(l.m->mel->compute(pcm.data(), pcm.size(), mel, mels, frames, 1, 20), 0);
    ASSERT_EQ(frames, 20);
    ASSERT_EQ(t_enc, 10);
    const std::vector<float> d = g5::window3_deltas(mel, mels, frames);
    for (int t = 0; t < frames; ++t)
        for (int k = 0; k < mels; ++k) {
            // Mels are stored band by band, rows frame by frame. For frame 5 and band 2 the row is
            // 2 and the frame its second, so the mel lands at 64 + 16 + 2 = 82, read from 2 * 20 +
            // 5 = 45, and its delta 8 places later at 90.
            const size_t at = static_cast<size_t>(t / 2) * 32 + static_cast<size_t>(t % 2) * 16;
            EXPECT_EQ(rows[at + static_cast<size_t>(k)], mel[static_cast<size_t>(k) * frames + t]);
            EXPECT_EQ(rows[at + 8 + static_cast<size_t>(k)], d[static_cast<size_t>(k) * frames + t]);
        }
}

TEST(Granite5CtcInput, PositionRowsSpanTheBlock) {
    // C = 3 over a table centred at 8: distances 2 .. -2.
    EXPECT_EQ(velora::granite_conformer::precompute_pos_rows(3, 8), (std::vector<int32_t>{10, 9, 8, 7, 6}));
}

TEST(Granite5CtcInput, PadMaskHidesKeysPastEachItem) {
    // Added to attention scores, this drives a key's softmax weight to zero. It is finite because
    // a row with all keys hidden, as in item 1's second block, would turn into NaN with minus
    // infinity.
    const float X = -1e30f;
    // C = 2, T_s = 3: two blocks; item 0 full (3 frames), item 1 one frame.
    const std::vector<float> m = g5::precompute_pad_mask(2, 3, {3, 1});
    // Ordered by item, block, query, key. Only keys are hidden: in item 0's second block both
    // queries see the one real frame, even the query that is itself padding.
    const std::vector<float> want = {0, 0, 0, 0, 0, X, 0, X,  // item 0: block 0 open, block 1 one key
                                     0, X, 0, X, X, X, X, X}; // item 1: one key, then nothing
    EXPECT_EQ(m, want);
    // No lengths stand for one full item: 2 blocks of 2 by 2 zeros.
    EXPECT_EQ(g5::precompute_pad_mask(2, 4, {}), std::vector<float>(8, 0.0f));
}

TEST(Granite5CtcInput, FrameMaskAndStageLengths) {
    // One row of frames per item, 1 for real and 0 for padding. Without lengths there is a single
    // row of ones.
    EXPECT_EQ(g5::precompute_frame_mask(3, {3, 1}), (std::vector<float>{1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(g5::precompute_frame_mask(2, {}), (std::vector<float>{1, 1}));
    // Lengths halve with every halving of the frame count.
    EXPECT_EQ(g5::stage_lengths(11, 11, 2, {11, 7}), (std::vector<int32_t>{11, 7}));
    // The halvings are counted from the frame totals and applied to each item with rounding down:
    // 11 to 5 is one, so 7 becomes 3. From 11 to 2 there are two, so 7 goes to 3 and then 1.
    EXPECT_EQ(g5::stage_lengths(11, 5, 2, {11, 7}), (std::vector<int32_t>{5, 3}));
    EXPECT_EQ(g5::stage_lengths(11, 2, 2, {11, 7}), (std::vector<int32_t>{2, 1}));
    // Without lengths, each of the three items gets the stage's full frame count.
    EXPECT_EQ(g5::stage_lengths(11, 5, 3, {}), (std::vector<int32_t>{5, 5, 5}));
}

} // namespace

namespace {

TEST(Granite5CtcInput, WithoutDeltasRowsHoldTwoFramesOfMels) {
    velora_test::Granite5CtcProfile p = velora_test::Granite5CtcProfile::tiny();
    // Each frame then adds only its 8 mels, which halves the row to 16 values. With no deltas in
    // between, frame t simply starts at t * 8.
    p.deltas = false;
    granite5_ctc_test::ModelPtr m;
    ASSERT_EQ(granite5_ctc_test::load_fixture(velora_test::Granite5CtcFixture(p), {}, m), VELORA_OK);
    const std::vector<float> pcm = granite5_ctc_test::noise(0.1);
    std::vector<float> rows, mel;
    int32_t t_enc = 0, mels = 0, frames = 0;
    ASSERT_EQ(velora::granite5_ctc::compute_encoder_input(*m->mel, m->hparams, pcm.data(), 1600, 1, rows, t_enc),
              VELORA_OK);
    ASSERT_EQ(m->mel->compute(pcm.data(), pcm.size(), mel, mels, frames, 1, 10), 0);
    ASSERT_EQ(t_enc, 5);
    ASSERT_EQ(rows.size(), 5u * 16u);
    for (int t = 0; t < frames; ++t)
        for (int k = 0; k < mels; ++k)
            EXPECT_EQ(rows[static_cast<size_t>(t) * 8 + static_cast<size_t>(k)],
                      mel[static_cast<size_t>(k) * frames + t]);
}

} // namespace
