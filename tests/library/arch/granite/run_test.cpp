// granite_speech runs on the scripted fixture: the transcript, the prompt's context check, the abort
// polled while decoding (partial text kept), the transcript prefix, and batched runs against single
// ones with their per-utterance statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite/run.h"
#include "harness.h"
#include "support/batch_results.h"
#include "support/family_load.h"
#include "support/log_capture.h"

namespace {

using granite_test::ModelPtr;
using granite_test::SessionPtr;
using velora_test::LogCapture;
namespace g = velora::granite;

velora_status run(const SessionPtr &s, const std::vector<float> &pcm, const velora_run_params *p) {
    s->clear_result();
    s->truncated = s->repetition = false;
    return g::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), p);
}

TEST(GraniteRun, TranscribesTheScriptedPhrase) {
    ModelPtr m = granite_test::hello();
    ASSERT_NE(m, nullptr);
    SessionPtr s = granite_test::session(*m);
    const velora_run_params p = granite_test::params();
    ASSERT_EQ(run(s, granite_test::clip(16000), &p), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "Hello.");
    EXPECT_EQ(s->result.raw_text, "Hello.");
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].t1_ms, 1000);
    // 100 mel frames, 50 stacked rows, 9 windows of 6 frames, 3 tokens each.
    EXPECT_EQ(granite_test::gs(s).n_audio, 27);
    EXPECT_EQ(run(s, granite_test::clip(16000), nullptr), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "Hello.");
}

} // namespace

namespace {

int g_polls = 0;
bool abort_on_second(void *) { return ++g_polls >= 2; }
bool abort_now(void *) { return true; }

const velora_test::GraniteFixture &fixture() {
    return velora_test::compact_fixture<velora_test::GraniteFixture, velora_test::GraniteProfile>();
}

ModelPtr scripted(const velora_test::GraniteFixture::Options &o) {
    ModelPtr m;
    EXPECT_EQ(granite_test::load_fixture(fixture(), o, m), VELORA_OK);
    return m;
}

TEST(GraniteRun, AbortIsPolledWhileDecoding) {
    ModelPtr m = granite_test::hello();
    SessionPtr s = granite_test::session(*m);
    const velora_run_params p = granite_test::params();
    s->abort_callback = abort_now;
    EXPECT_EQ(run(s, granite_test::clip(16000), &p), VELORA_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    // Polled before the run and before each step: the second poll stops before the first step, the
    // prefill's token kept.
    s->aborted = false;
    g_polls = 0;
    s->abort_callback = abort_on_second;
    EXPECT_EQ(run(s, granite_test::clip(16000), &p), VELORA_ERR_ABORTED);
    EXPECT_EQ(g_polls, 2);
    EXPECT_TRUE(s->result.result_valid);
    EXPECT_EQ(s->result.raw_text, "Hello");
}

TEST(GraniteRun, ArgumentsAndContext) {
    ModelPtr m = granite_test::hello();
    SessionPtr s = granite_test::session(*m);
    const velora_run_params p = granite_test::params();
    const std::vector<float> one = granite_test::clip(1);
    EXPECT_EQ(g::run(s.get(), nullptr, 100, &p), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(g::run(s.get(), one.data(), 0, &p), VELORA_ERR_INVALID_ARGUMENT);
    // A context too small for the prompt and the 256-token reserve.
    SessionPtr tight = granite_test::session(*m, 300);
    LogCapture log;
    EXPECT_EQ(run(tight, granite_test::clip(16000), &p), VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("granite run: input too long — 27 audio + "));
    EXPECT_TRUE(log.contains("leave no room for output within the 300-token context"));
    // A session context above the model's is ignored.
    SessionPtr wide = granite_test::session(*m, 1 << 20);
    EXPECT_EQ(run(wide, granite_test::clip(16000), &p), VELORA_OK);
    EXPECT_LE(granite_test::gs(wide).kv.n_ctx, 4096);
}

TEST(GraniteRun, TranscriptPrefixAndModes) {
    const std::string space = velora_test::byte_level(" ");
    velora_run_params p = granite_test::params();
    p.prefix = "So,";
    // The prompt ends with the prefix; the scripted answer follows the prefix's last piece instead.
    ModelPtr after = scripted(fixture().scripted_chain({",", space, "Hello", "<|end_of_text|>"}));
    SessionPtr sa = granite_test::session(*after);
    ASSERT_EQ(run(sa, granite_test::clip(16000), &p), VELORA_OK);
    EXPECT_EQ(sa->result.full_text, "Hello"); // leading blanks removed
    EXPECT_EQ(sa->result.raw_text, "So, Hello");

    // Word timestamps: the tags become words.
    ModelPtr tagged = scripted(
        fixture().scripted_chain({"<|end_of_role|>", "Hello", space, "[", "T", ":", "4", "5", "]", "<|end_of_text|>"}));
    SessionPtr st = granite_test::session(*tagged);
    velora_run_params w = granite_test::params();
    w.timestamps = VELORA_TIMESTAMPS_WORD;
    ASSERT_EQ(run(st, granite_test::clip(16000), &w), VELORA_OK);
    EXPECT_EQ(st->result.timestamp_kind, VELORA_TIMESTAMPS_WORD);
    ASSERT_EQ(st->result.words.size(), 1u);
    EXPECT_EQ(st->result.words[0].text, "Hello");
    EXPECT_EQ(st->result.words[0].t1_ms, 450);
}

std::vector<velora_session::ResultSet> batch(const SessionPtr &s, const std::vector<std::vector<float>> &clips,
                                             const std::vector<bool> &null, const velora_run_params *p,
                                             velora_status &st) {
    return velora_test::run_batch_hook(*s, g::run_batch, clips, null, p, st);
}

TEST(GraniteBatch, BatchedEqualsSingleRuns) {
    const std::vector<std::vector<float>> clips = {granite_test::clip(16000, 1), granite_test::clip(9000, 2),
                                                   granite_test::clip(26000, 3)};
    const velora_run_params p = granite_test::params();
    for (const bool random : {false, true}) {
        SCOPED_TRACE(random ? "random weights" : "scripted");
        ModelPtr m = random ? scripted({}) : granite_test::hello();
        SessionPtr s = granite_test::session(*m);
        std::vector<velora_session::ResultSet> single;
        for (const auto &c : clips) {
            const velora_status st = run(s, c, &p);
            single.push_back(s->capture_result(st));
        }
        velora_status st = VELORA_OK;
        const auto sets = batch(s, clips, {}, &p, st);
        ASSERT_EQ(st, VELORA_OK);
        ASSERT_EQ(sets.size(), 3u);
        EXPECT_EQ(granite_test::gs(s).batch_n_seq, 3);
        for (size_t i = 0; i < 3; ++i)
            velora_test::expect_same_result(sets[i], single[i], i);
    }
}

TEST(GraniteBatch, ItemStatusesAndAbort) {
    ModelPtr m = granite_test::hello();
    SessionPtr s = granite_test::session(*m);
    const velora_run_params p = granite_test::params();
    const std::vector<std::vector<float>> clips = {granite_test::clip(16000, 1), granite_test::clip(9000, 2),
                                                   granite_test::clip(12000, 3)};
    // An empty item gives 1 as the single run does; the others are decoded.
    velora_status st = VELORA_OK;
    auto sets = batch(s, clips, {false, true, false}, &p, st);
    ASSERT_EQ(st, VELORA_OK);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].status, VELORA_OK);
    EXPECT_EQ(sets[0].full_text, "Hello.");
    EXPECT_EQ(sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(sets[1].result_valid);
    EXPECT_EQ(sets[2].full_text, "Hello.");
    // Every item failing: empty sets, status 0.
    sets = batch(s, clips, {true, true, true}, &p, st);
    EXPECT_EQ(st, VELORA_OK);
    ASSERT_EQ(sets.size(), 3u);
    for (const auto &r : sets)
        EXPECT_EQ(r.status, VELORA_ERR_INVALID_ARGUMENT);
    // An affix refusal keeps its own status.
    velora_run_params bad = granite_test::params();
    bad.task = VELORA_TASK_TRANSLATE;
    bad.target_language = "nl";
    batch(s, clips, {}, &bad, st);
    EXPECT_EQ(st, VELORA_ERR_INVALID_ARGUMENT);
    // Abort before the second utterance's encoder: 13 and no result sets from this call.
    g_polls = 0;
    s->abort_callback = [](void *) { return ++g_polls >= 2; };
    sets = batch(s, clips, {}, &p, st);
    EXPECT_EQ(st, VELORA_ERR_ABORTED);
    EXPECT_TRUE(sets.empty());
    // Abort while the batch decodes.
    g_polls = 0;
    s->abort_callback = [](void *) { return ++g_polls >= 5; };
    sets = batch(s, clips, {}, &p, st);
    EXPECT_EQ(st, VELORA_ERR_ABORTED);
}

} // namespace
