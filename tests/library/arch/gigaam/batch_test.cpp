// The gigaam batched run: a padded conformer batch equals single runs item by item; equal lengths,
// a NULL item and the zapformer take their own paths.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/gigaam_run.h"
#include "arch/gigaam/gigaam_session.h"
#include "harness.h"

namespace {

using gigaam_test::Library;
using velora_test::GigaamFixture;
using velora_test::GigaamProfile;

// Runs the clips one at a time on the same session and copies its `enc` after each run, since the
// next run writes to the same member. The copies stay in clip order. A failed run is reported with
// EXPECT, as the fatal ASSERT form cannot be used in a function that returns a value, so there is
// still one entry per clip.
std::vector<std::vector<float>> single_runs(Library &lib, const std::vector<std::vector<float>> &clips) {
    std::vector<std::vector<float>> out;
    for (const auto &c : clips) {
        EXPECT_EQ(lib.run(c), VELORA_OK);
        out.push_back(static_cast<velora::gigaam::GigaamSession *>(lib.session)->enc);
    }
    return out;
}

TEST(GigaamBatch, PaddedBatchEqualsSingleRuns) {
    const GigaamFixture fx(GigaamProfile::conformer("ctc"));
    Library lib;
    ASSERT_EQ(lib.open(fx), VELORA_OK);
    // 1000 and 800 mel frames.
    const std::vector<std::vector<float>> clips = {gigaam_test::noise(10.0, 3), gigaam_test::noise(8.0, 4)};
    // These copies must be taken before run_batch, which puts its own encoder output into the same
    // session's `enc`.
    const auto want = single_runs(lib, clips);
    const std::vector<std::string> texts = {};
    const float *pcm[2] = {clips[0].data(), clips[1].data()};
    const int n[2] = {static_cast<int>(clips[0].size()), static_cast<int>(clips[1].size())};
    auto &s = *static_cast<velora::gigaam::GigaamSession *>(lib.session);
    s.result_sets.clear();
    ASSERT_EQ(velora::gigaam::run_batch(lib.session, pcm, n, 2, nullptr), VELORA_OK);
    ASSERT_EQ(s.result_sets.size(), 2u);
    // Item 0 is the longer clip, so its 250 encoder frames set the padded length Tm for both
    // items.
    const int width = 32, Tm = static_cast<int>(want[0].size()) / width;
    // The batch output lies item after item, each with Tm rows of 32 values: 2 * 250 * 32 = 16000
    // floats.
    ASSERT_EQ(s.enc.size(), 2u * Tm * width);
    for (int i = 0; i < 2; ++i) {
        const size_t frames = want[static_cast<size_t>(i)].size() / width;
        EXPECT_EQ(frames, i == 0 ? 250u : 200u);
        double worst = 0.0;
        // Item 1 starts at 1 * 250 * 32 = 8000 and only its 200 real frames are compared; its rows
        // 200 to 249 are padding and may hold anything.
        for (size_t k = 0; k < frames * width; ++k)
            worst = std::max(
                worst, std::fabs(static_cast<double>(s.enc[i * Tm * width + k]) - want[static_cast<size_t>(i)][k]));
        EXPECT_LT(worst, 2e-4) << "item " << i;
        EXPECT_EQ(s.result_sets[static_cast<size_t>(i)].status, VELORA_OK);
    }
}

TEST(GigaamBatch, EqualLengthsNullItemsAndZapformer) {
    struct Case {
        GigaamProfile profile;
        bool null_item;
    };
    for (const Case &c : {Case{GigaamProfile::conformer(), false}, Case{GigaamProfile::conformer(), true},
                          Case{GigaamProfile::zapformer(), false}}) {
        const GigaamFixture fx(c.profile);
        Library lib;
        // The clips come from different seeds but must give the same text, so the words come from
        // the scripted weights and not from the audio.
        ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
        const std::vector<float> a = gigaam_test::noise(2.0, 5), b = gigaam_test::noise(2.0, 6);
        const float *pcm[2] = {a.data(), c.null_item ? nullptr : b.data()};
        // The length of b is passed even when its pointer is null, so the refusal comes from the
        // pointer and not from a zero length.
        const int n[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
        // A null item does not fail the call: the batch returns OK and the error is kept in that
        // item's own result set.
        ASSERT_EQ(velora::gigaam::run_batch(lib.session, pcm, n, 2, nullptr), VELORA_OK);
        ASSERT_EQ(lib.session->result_sets.size(), 2u);
        EXPECT_EQ(lib.session->result_sets[0].full_text, "hello world");
        EXPECT_EQ(lib.session->result_sets[1].status, c.null_item ? VELORA_ERR_INVALID_ARGUMENT : VELORA_OK);
        EXPECT_EQ(lib.session->result_sets[1].full_text, c.null_item ? "" : "hello world");
    }
}

} // namespace

namespace {

// An item of 2600 mel frames needs windows: every item of the batch then goes utterance by
// utterance and still gets its own result.
TEST(GigaamBatch, AnItemThatNeedsWindowsSendsTheBatchPerUtterance) {
    const GigaamFixture fx(GigaamProfile::conformer());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    const std::vector<float> longer = gigaam_test::noise(26.0, 7), shorter = gigaam_test::noise(3.0, 8);
    // The long clip goes last because the final check reads `enc`, which keeps what the last
    // single run left there. With the order swapped it would hold the 3 s clip.
    const float *pcm[2] = {shorter.data(), longer.data()};
    const int n[2] = {static_cast<int>(shorter.size()), static_cast<int>(longer.size())};
    ASSERT_EQ(velora::gigaam::run_batch(lib.session, pcm, n, 2, nullptr), VELORA_OK);
    ASSERT_EQ(lib.session->result_sets.size(), 2u);
    for (const auto &r : lib.session->result_sets) {
        EXPECT_EQ(r.status, VELORA_OK);
        EXPECT_EQ(r.full_text, "hello world");
    }
    // The last single run was the long item's, windowed: 650 encoder frames stitched.
    EXPECT_EQ(static_cast<velora::gigaam::GigaamSession *>(lib.session)->enc.size(), 650u * 32u);
}

} // namespace
