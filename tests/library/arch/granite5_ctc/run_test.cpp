// The run hook end to end: the scripted fixture's words, the statuses of the run and what each one
// leaves, and the batched run against single runs (equal and padded batches, the serial fallback).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite5_ctc/run.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

namespace g5 = velora::granite5_ctc;
using granite5_ctc_test::Library;
using velora_test::Granite5CtcFixture;
using velora_test::Granite5CtcProfile;

// The cast is unchecked and holds because the library was opened on a granite5_ctc fixture; call
// it only after a successful open.
g5::Granite5CtcSession &session_of(Library &lib) { return *static_cast<g5::Granite5CtcSession *>(lib.session); }

// Two tokens make up the text, and the single segment spans the whole clip, 24000 samples or 1500
// ms. The logits hold one row of vocabulary size per output frame; halving 75 rows rounds down, so
// the odd last row adds no frame.
TEST(Granite5CtcRun, ScriptedFixtureSaysHelloWorld) {
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world(), 2), VELORA_OK);
    ASSERT_EQ(lib.run(granite5_ctc_test::noise(1.5)), VELORA_OK);
    EXPECT_EQ(lib.text(), "hello world");
    const velora_session::ResultSet &r = session_of(lib).result;
    ASSERT_EQ(r.tokens.size(), 2u);
    EXPECT_GT(r.tokens[0].p, 0.99f);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t1_ms, 1500);
    // 1.5 s: 150 hops, 75 encoder rows, 37 frames after block 1.
    EXPECT_EQ(session_of(lib).logits.size(), static_cast<size_t>(37 * fx.vocab()));
}

// The hook is called directly, so the checks see its own status and the session state it leaves.
// The abort case comes last because its callback stays installed and would stop later runs.
TEST(Granite5CtcRun, StatusesOfTheRun) {
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world(), 1), VELORA_OK);
    {
        // Fewer samples than one hop.
        velora_test::LogCapture log;
        // A hop is 160 samples, so 100 do not fill one; the message's 0.01 s is 100 / 16000 =
        // 0.00625 rounded.
        const std::vector<float> pcm(100, 0.1f);
        EXPECT_EQ(g5::run(lib.session, pcm.data(), 100, nullptr), VELORA_ERR_AUDIO_TOO_SHORT);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite5_ctc run: frontend failed on 100 samples (0.01 s) — the clip is "
                                              "too short to produce an encoder frame."));
    }
    {
        // Two hops: one encoder row, nothing left after the subsampling block.
        velora_test::LogCapture log;
        // These 320 samples pass the front end, 2 hops stacked into 1 row, but halving 1 row
        // rounds down to 0. The run has to catch this once the row count is known, with a
        // different message from the one above.
        const std::vector<float> pcm = granite5_ctc_test::noise(0.02);
        EXPECT_EQ(g5::run(lib.session, pcm.data(), 320, nullptr), VELORA_ERR_AUDIO_TOO_SHORT);
        EXPECT_TRUE(
            log.has(VELORA_LOG_ERROR,
                    "granite5_ctc run: 320 samples give 1 encoder frames, too few for the 1 subsampling blocks."));
    }
    const std::vector<float> pcm = granite5_ctc_test::noise(0.5);
    // A null buffer, a zero count and a null session are each refused by status; the null session
    // also shows that the hook tests the pointer before using it.
    EXPECT_EQ(g5::run(lib.session, nullptr, 8000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(g5::run(lib.session, pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(g5::run(nullptr, pcm.data(), 8000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    int polls = 0;
    // A lambda passed as a C callback cannot capture, so the counter travels through the user
    // pointer. Returning true asks for the abort, and the count of 1 shows that the run stops at
    // its first poll.
    velora_set_abort_callback(
        lib.session,
        [](void *u) {
            ++*static_cast<int *>(u);
            return true;
        },
        &polls);
    session_of(lib).clear_result();
    EXPECT_EQ(g5::run(lib.session, pcm.data(), 8000, nullptr), VELORA_ERR_ABORTED);
    EXPECT_EQ(polls, 1);
    EXPECT_TRUE(session_of(lib).aborted);
    EXPECT_FALSE(session_of(lib).result.result_valid);
}

// A session can be made from a model without weights, so the run hooks themselves must refuse it.
// run_batch refuses the whole call here, unlike a bad item in a batch, which gets a status of its
// own.
TEST(Granite5CtcRun, HeaderOnlyModelDoesNotRun) {
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny());
    granite5_ctc_test::ModelPtr m;
    ASSERT_EQ(granite5_ctc_test::load_fixture(fx, {}, m, true), VELORA_OK);
    granite5_ctc_test::SessionPtr s = granite5_ctc_test::session_of(*m);
    ASSERT_NE(s, nullptr);
    const std::vector<float> pcm = granite5_ctc_test::noise(0.5);
    EXPECT_EQ(g5::run(s.get(), pcm.data(), 8000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    const float *items[] = {pcm.data()};
    const int n[] = {8000};
    EXPECT_EQ(g5::run_batch(s.get(), items, n, 1, nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

struct Single {
    velora_status status = VELORA_OK;
    std::vector<int32_t> ids;
    std::vector<float> p;
    std::string text;
    int64_t t1 = 0;
};

Single single_run(Library &lib, const float *pcm, int n) {
    Single r;
    session_of(lib).clear_result();
    r.status = g5::run(lib.session, pcm, n, nullptr);
    const velora_session::ResultSet &res = session_of(lib).result;
    for (const auto &t : res.tokens) {
        r.ids.push_back(t.id);
        r.p.push_back(t.p);
    }
    r.text = res.full_text;
    r.t1 = res.segments.empty() ? -1 : res.segments[0].t1_ms;
    return r;
}

// The items through run_batch, each against its own single run; nullptr or 0 samples mark an empty item.
void expect_batch_equals_singles(const std::vector<std::vector<float>> &pcm, const std::vector<int> &n) {
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny(), 3);
    Library lib;
    ASSERT_EQ(lib.open(fx, {}, 2), VELORA_OK);
    std::vector<const float *> ptrs;
    std::vector<Single> want;
    for (size_t i = 0; i < pcm.size(); ++i) {
        ptrs.push_back(pcm[i].empty() ? nullptr : pcm[i].data());
        // An empty item keeps a default Single to hold its index; its OK status is not compared,
        // as the loop below tests for VELORA_ERR_INVALID_ARGUMENT instead.
        want.push_back(ptrs.back() != nullptr && n[i] > 0 ? single_run(lib, ptrs.back(), n[i]) : Single{});
    }
    g5::Granite5CtcSession &s = session_of(lib);
    s.result_sets.clear();
    ASSERT_EQ(g5::run_batch(lib.session, ptrs.data(), n.data(), static_cast<int>(n.size()), nullptr), VELORA_OK);
    ASSERT_EQ(s.result_sets.size(), pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
        SCOPED_TRACE(i);
        const velora_session::ResultSet &r = s.result_sets[i];
        if (ptrs[i] == nullptr || n[i] <= 0) {
            EXPECT_EQ(r.status, VELORA_ERR_INVALID_ARGUMENT);
            EXPECT_TRUE(r.tokens.empty());
            continue;
        }
        EXPECT_EQ(r.status, want[i].status);
        ASSERT_EQ(r.tokens.size(), want[i].ids.size());
        // Without this, two empty transcripts would count as a match.
        EXPECT_FALSE(r.tokens.empty());
        for (size_t k = 0; k < r.tokens.size(); ++k) {
            EXPECT_EQ(r.tokens[k].id, want[i].ids[k]);
            // Ids must agree exactly, while probabilities get a tolerance for the different
            // arithmetic of the batched pass.
            EXPECT_NEAR(r.tokens[k].p, want[i].p[k], 1e-4f);
        }
        EXPECT_EQ(r.full_text, want[i].text);
        EXPECT_EQ(r.segments.empty() ? -1 : r.segments[0].t1_ms, want[i].t1);
    }
}

TEST(Granite5CtcBatch, EqualLengthsEqualSingleRuns) {
    expect_batch_equals_singles({granite5_ctc_test::noise(0.8, 11), granite5_ctc_test::noise(0.8, 12)}, {12800, 12800});
}

TEST(Granite5CtcBatch, PaddedBatchEqualsSingleRuns) {
    // 1.2 s, 0.63 s and 0.37 s: 60, 32 and 19 (odd) encoder rows, several attention blocks each.
    const std::vector<std::vector<float>> pcm = {granite5_ctc_test::noise(1.2, 21), granite5_ctc_test::noise(0.63, 22),
                                                 granite5_ctc_test::noise(0.37, 23)};
    // The counts repeat the lengths in samples. 10080 is 63 hops and 5920 is 37, so stacking in
    // pairs rounds up, to 32 and 19 rows, where the subsampling halving rounds down.
    expect_batch_equals_singles(pcm, {19200, 10080, 5920});
}

TEST(Granite5CtcBatch, AnEmptyItemSendsTheBatchThroughSingleRuns) {
    // The empty item sits in the middle, so a result set dropped or shifted would put the third
    // item's words at the wrong index.
    const std::vector<std::vector<float>> pcm = {
        granite5_ctc_test::noise(0.7, 31), {}, granite5_ctc_test::noise(0.4, 32)};
    expect_batch_equals_singles(pcm, {11200, 0, 6400});
}

TEST(Granite5CtcBatch, AnItemTooShortForTheEncoderFallsBackToSingleRuns) {
    // 320 samples give one encoder row, which the subsampling block cannot halve: each item runs alone,
    // the short one with its own status, rather than as an empty slot of the padded pass.
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny(), 3);
    Library lib;
    ASSERT_EQ(lib.open(fx, {}, 2), VELORA_OK);
    const std::vector<float> a = granite5_ctc_test::noise(0.5, 41), b = granite5_ctc_test::noise(0.02, 42);
    const Single want = single_run(lib, a.data(), 8000);
    const float *items[] = {a.data(), b.data()};
    const int n[] = {8000, 320};
    g5::Granite5CtcSession &s = session_of(lib);
    s.result_sets.clear();
    ASSERT_EQ(g5::run_batch(lib.session, items, n, 2, nullptr), VELORA_OK);
    ASSERT_EQ(s.result_sets.size(), 2u);
    EXPECT_EQ(s.result_sets[0].status, VELORA_OK);
    ASSERT_EQ(s.result_sets[0].tokens.size(), want.ids.size());
    EXPECT_EQ(s.result_sets[0].full_text, want.text);
    // The batch as a whole returned OK; the failing item reports only through its own set.
    EXPECT_EQ(s.result_sets[1].status, VELORA_ERR_AUDIO_TOO_SHORT);
}

// The callback asks to stop at every poll. An abort fails the whole call and leaves no partial
// result sets, unlike a failing item.
TEST(Granite5CtcBatch, AbortStopsTheBatch) {
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world(), 2), VELORA_OK);
    velora_set_abort_callback(
        lib.session, [](void *) { return true; }, nullptr);
    const std::vector<float> a = granite5_ctc_test::noise(0.5, 51);
    const float *items[] = {a.data(), a.data()};
    const int n[] = {8000, 8000};
    EXPECT_EQ(g5::run_batch(lib.session, items, n, 2, nullptr), VELORA_ERR_ABORTED);
    EXPECT_TRUE(session_of(lib).result_sets.empty());
}

} // namespace
