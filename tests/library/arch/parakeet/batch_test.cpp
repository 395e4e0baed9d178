// The parakeet batch hook: a padded batch gives every clip the result of its own run, and missing,
// empty or long clips get their own result sets and statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/run_batch.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using parakeet_test::Library;
using parakeet_test::noise;
using velora::parakeet::ParakeetSession;
using velora_test::ParakeetFixture;
using velora_test::ParakeetProfile;

// Holds copies of the tokens and text, because the next run on the same session replaces the
// result they come from.
struct Single {
    std::vector<velora_session::TokenEntry> tokens;
    std::string text;
};

// EXPECT_EQ is used since an ASSERT macro cannot return from a function with a return value; after
// a failed run the test goes on with whatever the session holds.
Single single_run(Library &lib, const std::vector<float> &pcm) {
    EXPECT_EQ(lib.run(pcm), VELORA_OK);
    const auto &s = *static_cast<ParakeetSession *>(lib.session);
    return {s.result.tokens, s.result.full_text};
}

// Times are compared for equality, without a tolerance, so padding may not move a token even by a
// millisecond. The size check must stop the helper, or the loop could index past the end of
// one.tokens.
void expect_same(const velora_session::ResultSet &r, const Single &one) {
    EXPECT_EQ(r.status, VELORA_OK);
    EXPECT_EQ(r.full_text, one.text);
    ASSERT_EQ(r.tokens.size(), one.tokens.size());
    for (size_t i = 0; i < r.tokens.size(); ++i) {
        EXPECT_EQ(r.tokens[i].id, one.tokens[i].id);
        EXPECT_EQ(r.tokens[i].t0_ms, one.tokens[i].t0_ms);
        EXPECT_EQ(r.tokens[i].t1_ms, one.tokens[i].t1_ms);
    }
}

// A null entry becomes a null pointer with length 0, while an empty vector passes its own data()
// with length 0, so both forms of a clip without samples can be tested. The old result sets are
// cleared first, so that the count checked afterwards belongs to this call alone.
velora_status run_batch(Library &lib, const std::vector<const std::vector<float> *> &clips) {
    std::vector<const float *> pcm;
    std::vector<int> n;
    for (const auto *c : clips) {
        pcm.push_back(c != nullptr ? c->data() : nullptr);
        n.push_back(c != nullptr ? static_cast<int>(c->size()) : 0);
    }
    auto &s = *static_cast<ParakeetSession *>(lib.session);
    s.result_sets.clear();
    return velora::parakeet::parakeet_run_batch(lib.session, pcm.data(), n.data(), static_cast<int>(pcm.size()),
                                                nullptr);
}

TEST(ParakeetBatch, PaddedBatchEqualsSingleRunsClipByClip) {
    for (const char *head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        Library lib;
        ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::compact(head), 3)), VELORA_OK);
        // Three different lengths, with the longest in the middle, so that clips on both sides of
        // it need padding. The seeds differ too, so results stored in the wrong slot would not
        // normally match.
        const std::vector<float> a = noise(1.0, 1), b = noise(1.5, 2), c = noise(0.7, 3);
        // The single runs come first and on the same session, which gives the batch the same model
        // and settings to be compared with.
        const Single sa = single_run(lib, a), sb = single_run(lib, b), sc = single_run(lib, c);
        ASSERT_EQ(run_batch(lib, {&a, &b, &c}), VELORA_OK);
        const auto &s = *static_cast<ParakeetSession *>(lib.session);
        ASSERT_EQ(s.result_sets.size(), 3u);
        expect_same(s.result_sets[0], sa);
        expect_same(s.result_sets[1], sb);
        expect_same(s.result_sets[2], sc);
        // Empty results would compare equal and prove nothing, so at least one clip must have
        // produced a token for each head.
        bool any = false;
        for (const auto &r : s.result_sets)
            any = any || !r.tokens.empty();
        EXPECT_TRUE(any) << "the fixture emits no token";
    }
}

TEST(ParakeetBatch, MissingAndEmptyClipsGetTheirOwnStatus) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::compact(), 3)), VELORA_OK);
    const std::vector<float> a = noise(1.0, 1), empty;
    const Single sa = single_run(lib, a);
    // The call as a whole returns VELORA_OK although two clips are unusable; their errors appear
    // only in their own result sets. The same good clip stands first and last, which shows that
    // the bad entries between them neither shift nor disturb the results.
    ASSERT_EQ(run_batch(lib, {&a, nullptr, &empty, &a}), VELORA_OK);
    const auto &s = *static_cast<ParakeetSession *>(lib.session);
    ASSERT_EQ(s.result_sets.size(), 4u);
    expect_same(s.result_sets[0], sa);
    EXPECT_EQ(s.result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(s.result_sets[1].result_valid);
    EXPECT_EQ(s.result_sets[2].status, VELORA_ERR_INVALID_ARGUMENT);
    expect_same(s.result_sets[3], sa);
    // Bad calls.
    const float *pcm[1] = {a.data()};
    const int n[1] = {static_cast<int>(a.size())};
    // Each call has a single fault (a count of zero, no session, no clip array) and is refused as
    // a whole, unlike a bad clip inside a valid batch.
    EXPECT_EQ(velora::parakeet::parakeet_run_batch(lib.session, pcm, n, 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::parakeet::parakeet_run_batch(nullptr, pcm, n, 1, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::parakeet::parakeet_run_batch(lib.session, nullptr, n, 1, nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

// A clip longer than one segment of a model with a VAD head sends every clip down the serial path,
// that clip through long-form cutting.
TEST(ParakeetBatch, AClipThatNeedsLongFormRunsEveryClipOnItsOwn) {
    ParakeetProfile p = ParakeetProfile::compact();
    p.vad_hidden = 8;
    // With a segment limit of 1.0 the 0.8 clip fits into one segment and the 2.5 clip does not, so
    // one batch holds both kinds.
    p.segmenter_max_segment_seconds = 1.0f;
    p.segmenter_min_segment_seconds = 0.2f;
    p.segmenter_scan_block_seconds = 2.0f;
    ParakeetFixture::Options o;
    // Zero weights cancel the input, so the output of the VAD head is its bias for any audio and
    // the cuts do not depend on what the noise looks like. The eight weights match vad_hidden.
    o.values["vad.out.weight"] = std::vector<float>(8, 0.0f);
    o.values["vad.out.bias"] = {50.0f};
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(p, 3), o), VELORA_OK);
    const std::vector<float> a = noise(0.8, 1), longer = noise(2.5, 2);
    const Single sa = single_run(lib, a), sl = single_run(lib, longer);
    ASSERT_EQ(run_batch(lib, {&a, &longer}), VELORA_OK);
    const auto &s = *static_cast<ParakeetSession *>(lib.session);
    ASSERT_EQ(s.result_sets.size(), 2u);
    // The short clip must keep its single-run result even though its neighbour forces the serial
    // path, and the long one must equal its own long-form run.
    expect_same(s.result_sets[0], sa);
    expect_same(s.result_sets[1], sl);
}

} // namespace
