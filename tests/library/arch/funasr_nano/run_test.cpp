// The funasr_nano run on the scripted fixture: the exact UTF-8 bytes of the answer, an empty answer,
// the budget and repetition stops, the room check at its edge, the prefill's lack of context, and
// the statuses of short, refused and aborted runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run_parts.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using funasr_test::FunAsrNanoFixture;
using funasr_test::FunAsrNanoProfile;
using funasr_test::ModelPtr;
using velora_test::LogCapture;
namespace fn = velora::funasr_nano;

class FunAsrNanoRun : public testing::Test {
  protected:
    velora_status load(const FunAsrNanoFixture::Options &o, int32_t n_ctx = 0) {
        model_.reset();
        const velora_status st = funasr_test::load_fixture(fx_, o, model_);
        if (st == VELORA_OK) session_ = funasr_test::session(*model_, n_ctx);
        return st;
    }
    velora_status run(const std::vector<float> &pcm, const velora_run_params *p = nullptr) {
        return fn::run(session_.get(), pcm.data(), static_cast<int>(pcm.size()), p);
    }
    // The prompt length of a 1 s clip (49 stacked frames, 7 audio tokens) with the default options.
    int32_t prompt_length() {
        std::vector<int32_t> ids;
        int offset = 0;
        EXPECT_EQ(fn::build_funasr_nano_prompt(model_->vocab, model_->chat, "", nullptr, false, 7, ids, offset),
                  VELORA_OK);
        return static_cast<int32_t>(ids.size());
    }

    FunAsrNanoFixture fx_{FunAsrNanoProfile::compact()};
    ModelPtr model_;
    funasr_test::SessionPtr session_;
};

TEST_F(FunAsrNanoRun, AnswersTheScriptedWordsByteForByte) {
    ASSERT_EQ(load(fx_.scripted_hello()), VELORA_OK);
    ASSERT_EQ(run(funasr_test::clip(16000)), VELORA_OK);
    const velora_session::ResultSet &r = session_->result;
    EXPECT_TRUE(r.result_valid);
    EXPECT_EQ(r.full_text, "Hello \xE4\xB8\x96\xE7\x95\x8C");
    EXPECT_EQ(r.raw_text, r.full_text);
    EXPECT_EQ(r.language, "");
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].text, r.full_text);
    EXPECT_EQ(r.segments[0].t1_ms, 1000);
    EXPECT_EQ(session_->features.size(), 49u * 24u);
    EXPECT_EQ(session_->audio_embd.size(), 49u * 32u);
}

TEST_F(FunAsrNanoRun, EndTokenFirstGivesAnEmptyText) {
    ASSERT_EQ(load(fx_.scripted_chain({fx_.pieces()['\n'], "<|im_end|>"}, -1)), VELORA_OK);
    ASSERT_EQ(run(funasr_test::clip(8000)), VELORA_OK);
    EXPECT_TRUE(session_->result.result_valid);
    EXPECT_EQ(session_->result.full_text, "");
}

TEST_F(FunAsrNanoRun, RepetitionStopKeepsTheText) {
    ASSERT_EQ(load(fx_.scripted_chain({fx_.pieces()['\n'], "Hello", fx_.world_piece()}, 1)), VELORA_OK);
    ASSERT_EQ(run(funasr_test::clip(8000)), VELORA_ERR_OUTPUT_REPETITION);
    EXPECT_TRUE(session_->result.result_valid);
    EXPECT_EQ(session_->result.full_text.rfind("Hello \xE4\xB8\x96\xE7\x95\x8C", 0), 0u);
    EXPECT_TRUE(session_->repetition);
}

// With the repetition guard off the loop runs into the budget of 256 tokens (half a second of audio
// gives fewer than 256 at 12 a second). The switch is read once per process, so the run gets a
// process of its own.
TEST_F(FunAsrNanoRun, BudgetStopKeepsTheText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
            if (load(fx_.scripted_chain({fx_.pieces()['\n'], "Hello", fx_.world_piece()}, 1)) != VELORA_OK)
                std::exit(2);
            LogCapture log;
            const velora_status st = run(funasr_test::clip(8000));
            const bool ok = st == VELORA_ERR_OUTPUT_TRUNCATED && session_->truncated && session_->result.result_valid &&
                            !session_->result.full_text.empty() && log.contains("funasr_nano run") &&
                            log.contains("256");
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The room check: a context of exactly the prompt and 256 tokens passes; one less is refused.
TEST_F(FunAsrNanoRun, RoomForTheAnswerAtItsEdge) {
    ASSERT_EQ(load(fx_.scripted_hello()), VELORA_OK);
    const int32_t need = prompt_length() + 256;
    ASSERT_EQ(load(fx_.scripted_hello(), need), VELORA_OK);
    EXPECT_EQ(run(funasr_test::clip(16000)), VELORA_OK);
    ASSERT_EQ(load(fx_.scripted_hello(), need - 1), VELORA_OK);
    LogCapture log;
    EXPECT_EQ(run(funasr_test::clip(16000)), VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("funasr_nano run: input too long — 7 audio + "));
    EXPECT_TRUE(log.contains("(need " + std::to_string(need) + ")"));
    EXPECT_FALSE(session_->result.result_valid);
}

// Hotwords get the context less the audio and 304 positions: in a context of just the prompt and the
// reply, a long term is dropped with a warning and the run answers as without it.
TEST_F(FunAsrNanoRun, HotwordsBeyondTheBudgetAreDropped) {
    ASSERT_EQ(load(fx_.scripted_hello()), VELORA_OK);
    ASSERT_EQ(load(fx_.scripted_hello(), prompt_length() + 256), VELORA_OK);
    const char *terms[] = {"a term far longer than the few tokens the budget leaves for it"};
    velora_run_params p = funasr_test::run_params();
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    LogCapture log;
    ASSERT_EQ(run(funasr_test::clip(16000), &p), VELORA_OK);
    EXPECT_TRUE(log.contains("funasr_nano run: dropped 1 of 1 vocabulary terms"));
    EXPECT_EQ(session_->result.full_text, "Hello \xE4\xB8\x96\xE7\x95\x8C");
}

TEST_F(FunAsrNanoRun, StatusesOfShortRefusedAndAbortedRuns) {
    ASSERT_EQ(load(fx_.scripted_hello()), VELORA_OK);
    {
        LogCapture log;
        EXPECT_EQ(run(std::vector<float>(399, 0.1f)), VELORA_ERR_AUDIO_TOO_SHORT);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "funasr_nano run: input too short (n_samples=399 -> T_lfr=0)"));
    }
    const char *control[] = {"<|im_start|>"};
    velora_run_params p = funasr_test::run_params();
    p.vocabulary = control;
    p.n_vocabulary = 1;
    EXPECT_EQ(run(funasr_test::clip(8000), &p), VELORA_ERR_INVALID_ARGUMENT);
    const std::vector<float> pcm = funasr_test::clip(4000);
    EXPECT_EQ(fn::run(nullptr, pcm.data(), 4000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(fn::run(session_.get(), pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    session_->abort_callback = [](void *) { return true; };
    EXPECT_EQ(run(pcm), VELORA_ERR_ABORTED);
    EXPECT_TRUE(session_->aborted);
}

} // namespace
