// The funasr_nano batched run: one batched prefill and step loop equal single runs utterance by
// utterance, an utterance without samples or too long for the context keeps its own status while the
// others are recognised, an all-inactive batch, and the serial routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/run_parts.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/log_capture.h"

namespace {

using funasr_test::FunAsrNanoFixture;
using funasr_test::FunAsrNanoProfile;
using funasr_test::ModelPtr;
namespace fn = velora::funasr_nano;

class FunAsrNanoBatch : public testing::Test {
  protected:
    velora_status load(const FunAsrNanoFixture::Options &o, int32_t n_ctx = 0) {
        model_.reset();
        const velora_status st = funasr_test::load_fixture(fx_, o, model_);
        if (st == VELORA_OK) session_ = funasr_test::session(*model_, n_ctx);
        return st;
    }
    std::string single(const std::vector<float> &pcm, velora_status &st) {
        st = fn::run(session_.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
        return session_->result.full_text;
    }
    velora_status batch(const std::vector<std::vector<float>> &clips) {
        return velora_test::run_clip_batch(fn::run_batch, session_.get(), clips, nullptr);
    }

    FunAsrNanoFixture fx_{FunAsrNanoProfile::compact()};
    ModelPtr model_;
    funasr_test::SessionPtr session_;
    std::vector<const float *> ptrs_;
    std::vector<int> counts_;
};

// Seeded random weights: the answers depend on the audio and on every decoder position.
TEST_F(FunAsrNanoBatch, EqualsSingleRuns) {
    ASSERT_EQ(load({}), VELORA_OK);
    const std::vector<std::vector<float>> clips = {funasr_test::clip(6000, 1), funasr_test::clip(16000, 2),
                                                   funasr_test::clip(9000, 3)};
    std::vector<std::string> want;
    std::vector<velora_status> statuses(clips.size());
    for (size_t i = 0; i < clips.size(); ++i)
        want.push_back(single(clips[i], statuses[i]));
    ASSERT_EQ(batch(clips), VELORA_OK);
    ASSERT_EQ(session_->result_sets.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(session_->result_sets[i].result_valid);
        EXPECT_EQ(session_->result_sets[i].status, statuses[i]);
        EXPECT_FALSE(want[i].empty());
        EXPECT_EQ(session_->result_sets[i].full_text, want[i]);
    }
}

TEST_F(FunAsrNanoBatch, InactiveUtterancesKeepTheirStatus) {
    ASSERT_EQ(load(fx_.scripted_hello(), 0), VELORA_OK);
    // 300 + 256 positions hold the prompt of a short clip but not of a 20 s one.
    ASSERT_EQ(load(fx_.scripted_hello(), 360), VELORA_OK);
    const std::vector<std::vector<float>> clips = {funasr_test::clip(8000, 1), {}, funasr_test::clip(320000, 2)};
    ASSERT_EQ(batch(clips), VELORA_OK);
    ASSERT_EQ(session_->result_sets.size(), 3u);
    EXPECT_EQ(session_->result_sets[0].status, VELORA_OK);
    EXPECT_EQ(session_->result_sets[0].full_text, "Hello \xE4\xB8\x96\xE7\x95\x8C");
    EXPECT_EQ(session_->result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(session_->result_sets[1].result_valid);
    EXPECT_EQ(session_->result_sets[2].status, VELORA_ERR_AUDIO_TOO_LONG);

    ASSERT_EQ(batch({{}, std::vector<float>(100, 0.1f)}), VELORA_OK);
    ASSERT_EQ(session_->result_sets.size(), 2u);
    EXPECT_EQ(session_->result_sets[0].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(session_->result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
}

// Terms that fit the batch's budget (the context less 304) but not an utterance's (less its audio
// tokens as well) send the whole batch through the single run, which drops them utterance by
// utterance.
TEST_F(FunAsrNanoBatch, HotwordsBeyondAnUtterancesBudgetRunEachAlone) {
    // The block of "abc" is 163 byte-level tokens: within 480 - 304 but not 480 - 304 - 63.
    ASSERT_EQ(load(fx_.scripted_hello(), 480), VELORA_OK);
    const char *terms[] = {"abc"};
    velora_run_params p = funasr_test::run_params();
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    const std::vector<std::vector<float>> clips = {funasr_test::clip(160000, 1), funasr_test::clip(160000, 2)};
    ptrs_ = {clips[0].data(), clips[1].data()};
    counts_ = {160000, 160000};
    session_->result_sets.clear();
    velora_test::LogCapture log;
    ASSERT_EQ(fn::run_batch(session_.get(), ptrs_.data(), counts_.data(), 2, &p), VELORA_OK);
    ASSERT_EQ(session_->result_sets.size(), 2u);
    EXPECT_TRUE(log.contains("funasr_nano run: dropped 1 of 1 vocabulary terms"));
    EXPECT_FALSE(log.contains("funasr_nano run_batch: dropped"));
    EXPECT_EQ(session_->result_sets[1].full_text, "Hello \xE4\xB8\x96\xE7\x95\x8C");
}

// Without decoder flash the batch runs one utterance at a time, with the single run's statuses.
TEST_F(FunAsrNanoBatch, SerialRouteWithoutFlash) {
    ASSERT_EQ(load(fx_.scripted_hello()), VELORA_OK);
    session_->dec_flash = false;
    ASSERT_EQ(batch({funasr_test::clip(8000, 1), std::vector<float>(100, 0.1f)}), VELORA_OK);
    ASSERT_EQ(session_->result_sets.size(), 2u);
    EXPECT_EQ(session_->result_sets[0].full_text, "Hello \xE4\xB8\x96\xE7\x95\x8C");
    EXPECT_EQ(session_->result_sets[1].status, VELORA_ERR_AUDIO_TOO_SHORT);
}

} // namespace
