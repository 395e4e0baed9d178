// The voxtral batched run: results equal the single runs clip by clip, the serial fallbacks (one
// recording, an instruction, a prompt past the prefill chunk), an empty recording and a batch that is
// all too long.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/voxtral/run_parts.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using namespace voxtral_test;
using velora_test::LogCapture;
using velora_test::ScopedEnv;
namespace vx = velora::voxtral;

// Holds the fixture and the two ways to run it. Results are compared with single runs of the same
// model, so few expected texts need to be written out.
struct Batch : testing::Test {
    VoxtralFixture fx{VoxtralProfile::compact()};

    velora_status batch(const SessionPtr &s, const std::vector<std::vector<float>> &clips,
                        const velora_run_params *p = nullptr) {
        return velora_test::run_clip_batch(vx::run_batch, s.get(), clips, p);
    }

    // Each clip through the single run: its text and status.
    void expect_single_equal(velora::voxtral::VoxtralModel &m, const std::vector<std::vector<float>> &clips,
                             const SessionPtr &batched, const velora_run_params *p, int n_ctx = 0) {
        // Stops on a size mismatch, because the loop indexes result_sets by clip.
        ASSERT_EQ(batched->result_sets.size(), clips.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            SCOPED_TRACE(i);
            // A new session for each clip, so nothing from an earlier run can influence the
            // reference. n_ctx has to match the batched session, since the context size decides
            // whether a clip fits.
            SessionPtr one = session(m, 0, n_ctx);
            // An empty clip is not run; its status is given directly, and the untouched result
            // supplies the empty texts to compare with.
            const velora_status st = clips[i].empty() ? VELORA_ERR_INVALID_ARGUMENT : run(one, clips[i], p);
            EXPECT_EQ(batched->result_sets[i].status, st);
            EXPECT_EQ(batched->result_sets[i].raw_text, one->result.raw_text);
            EXPECT_EQ(batched->result_sets[i].full_text, one->result.full_text);
            if (st == VELORA_OK) {
                ASSERT_EQ(batched->result_sets[i].segments.size(), 1u);
                EXPECT_EQ(batched->result_sets[i].segments[0].t1_ms, one->result.segments[0].t1_ms);
            }
        }
    }
};

TEST_F(Batch, EqualsSingleRuns) {
    // Unequal lengths, with the longest in the middle, so rows of different size share one batch.
    const std::vector<std::vector<float>> clips = {clip(8000, 1), clip(20000, 2), clip(3000, 3)};
    velora_run_params translate;
    velora_run_params_init(&translate);
    translate.task = VELORA_TASK_TRANSLATE;
    translate.target_language = "de";
    ModelPtr scripted = loaded(fx, fx.scripted_hello());
    ASSERT_NE(scripted, nullptr);
    SessionPtr s = session(*scripted);
    ASSERT_EQ(batch(s, clips), VELORA_OK);
    expect_single_equal(*scripted, clips, s, nullptr);

    // Seeded weights: the audio rows and every cached row reach the tokens. The batched loop and the
    // single run may stop a repeating tail at different points, so the texts agree up to the shorter.
    ModelPtr m = loaded(fx, {});
    ASSERT_NE(m, nullptr);
    const std::vector<const velora_run_params *> runs = {nullptr, &translate};
    for (const velora_run_params *p : runs) {
        SCOPED_TRACE(p == nullptr ? "transcribe" : "translate");
        // The session is replaced inside the call, so each parameter set starts on a new one and s
        // still holds the results for the checks below.
        ASSERT_EQ(batch(s = session(*m), clips, p), VELORA_OK);
        ASSERT_EQ(s->result_sets.size(), clips.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            SCOPED_TRACE(i);
            SessionPtr one = session(*m);
            run(one, clips[i], p);
            const std::string &a = s->result_sets[i].raw_text, &b = one->result.raw_text;
            // Without a minimum length an empty text would make the prefix comparison pass
            // trivially. With 40 and 52 bytes, the first 40 are compared.
            ASSERT_GE(std::min(a.size(), b.size()), 16u);
            EXPECT_EQ(a.substr(0, std::min(a.size(), b.size())), b.substr(0, std::min(a.size(), b.size())));
        }
    }
}

TEST_F(Batch, SerialFallbacksAndEmptyClip) {
    ModelPtr m = loaded(fx, fx.scripted_hello());
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<float>> one = {clip(8000)};
    SessionPtr s = session(*m);
    ASSERT_EQ(batch(s, one), VELORA_OK);
    expect_single_equal(*m, one, s, nullptr);

    const std::vector<std::vector<float>> with_empty = {clip(8000), {}};
    // The batch reports success although one clip fails; the failure shows only in that clip's own
    // status.
    ASSERT_EQ(batch(s, with_empty), VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 2u);
    EXPECT_EQ(s->result_sets[0].status, VELORA_OK);
    EXPECT_EQ(s->result_sets[0].full_text, "Hello.");
    EXPECT_EQ(s->result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);

    velora_run_params p;
    velora_run_params_init(&p);
    p.task = VELORA_TASK_INSTRUCT;
    p.prompt = "Say it.";
    const std::vector<std::vector<float>> two = {clip(8000), clip(4000)};
    ASSERT_EQ(batch(s, two, &p), VELORA_OK);
    expect_single_equal(*m, two, s, &p);

    // The prompt needs at least 10 tokens, more than a chunk of 8, so the batch falls back to
    // serial runs. The session was opened before the variable was set, so the value must be picked
    // up by the run.
    ScopedEnv chunk("VELORA_PREFILL_CHUNK", "8");
    LogCapture log;
    ASSERT_EQ(batch(s, two), VELORA_OK);
    EXPECT_TRUE(log.contains("voxtral run_batch: utterance 0 needs >= 10 prompt tokens (> 8)"));
    expect_single_equal(*m, two, s, nullptr);
}

TEST_F(Batch, AllTooLong) {
    ModelPtr m = loaded(fx, fx.scripted_hello());
    ASSERT_NE(m, nullptr);
    // 10 audio tokens and 5 of prompt would fit 300, but the generation reserve of 448 raises the
    // need to 463.
    SessionPtr s = session(*m, 0, 300);
    LogCapture log;
    // Even with no clip left to run, the call itself succeeds and each result carries its own
    // refusal and an empty text.
    ASSERT_EQ(batch(s, {clip(8000), clip(4000)}), VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 2u);
    for (const auto &r : s->result_sets) {
        EXPECT_EQ(r.status, VELORA_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(r.full_text.empty());
    }
    EXPECT_TRUE(log.contains("voxtral run_batch: utterance 1 input too long — 10 audio tokens + 5 prompt exceed the "
                             "300-token context (need 463 incl. generation reserve)."));
}

} // namespace
