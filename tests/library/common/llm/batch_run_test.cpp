// The audio-LLM batched run's bookkeeping: the prompts that take part and their longest prompt and
// audio run, one result set per input in order (a decoded input's status from its stop, the batch's
// times shared among the decoded inputs, any other input's own status), the front ends skipping
// empty inputs, and the per-input "input too long" refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/decode/stop_reason.h"
#include "common/llm/audio_llm.h"
#include "common/llm/batch_run.h"
#include "support/log_capture.h"

namespace {

namespace llm = velora::llm;

// Inputs are added out of order and one is left out, to show that add files each prompt under its
// input's index, not in order of arrival.
TEST(AudioLlmBatchRun, PromptsTakingPartAndTheirLongestRuns) {
    const std::vector<int32_t> a(7, 1), b(12, 2);
    llm::BatchPrompts p(3);
    EXPECT_FALSE(p.any());
    // The two maxima are tracked separately: the longest prompt, 12, comes from input 0 and the
    // longest audio run, 5, from input 2.
    p.add(2, {a.data(), 7, nullptr, 1, 5});
    p.add(0, {b.data(), 12, nullptr, 2, 3});
    EXPECT_TRUE(p.any());
    EXPECT_EQ(p.taking_part, 2);
    EXPECT_EQ(p.longest_prompt, 12);
    EXPECT_EQ(p.longest_audio, 5);
    EXPECT_EQ(p.active, (std::vector<char>{1, 0, 1}));
    // The prompt keeps the caller's pointer and does not copy the ids, so the vectors must outlive
    // the BatchPrompts.
    EXPECT_EQ(p.prompts[2].ids, a.data());
    EXPECT_EQ(p.prompts[2].rows_at, 1);
    // An input that was never added still has its slot, with zero tokens.
    EXPECT_EQ(p.prompts[1].n_tokens, 0);
}

TEST(AudioLlmBatchRun, OneResultSetPerInputInOrder) {
    struct Case {
        int32_t reason;
        velora_status status;
        bool truncates;
    };
    // Only the stop of input 2 varies; input 0 always ends on the end token. The session's
    // truncated flag is therefore raised by a single cut-off input, and a repetition stop raises
    // it as well.
    const Case cases[] = {
        {velora::k_stop_end_token, VELORA_OK, false},
        {velora::k_stop_budget, VELORA_ERR_OUTPUT_TRUNCATED, true},
        {velora::k_stop_repetition, VELORA_ERR_OUTPUT_REPETITION, true},
    };
    const std::vector<int32_t> ids(4, 0);
    for (const Case &c : cases) {
        llm::AudioLlmSession s;
        llm::BatchPrompts p(3);
        p.add(0, {ids.data(), 4});
        p.add(2, {ids.data(), 4});
        llm::BatchedDecode d;
        d.tokens = {{5, 6}, {}, {7}};
        // The middle entry is a placeholder. Input 1 was not added, so its status comes from the
        // callback and not from a stop reason.
        d.reasons = {velora::k_stop_end_token, 0, c.reason};
        std::vector<size_t> shaped;
        llm::push_batch_results(
            s, p, d, {90, 30, 61}, [](size_t i) { return i == 1 ? VELORA_ERR_AUDIO_TOO_LONG : VELORA_OK; },
            [&](size_t i, const std::vector<int32_t> &tokens, velora_session::ResultSet &r) {
                shaped.push_back(i);
                r.full_text = std::to_string(tokens.size());
            });
        ASSERT_EQ(s.result_sets.size(), 3u);
        // The shaping callback runs for the decoded inputs only, in input order.
        EXPECT_EQ(shaped, (std::vector<size_t>{0, 2}));
        EXPECT_EQ(s.result_sets[0].status, VELORA_OK);
        EXPECT_EQ(s.result_sets[0].full_text, "2");
        EXPECT_EQ(s.result_sets[1].status, VELORA_ERR_AUDIO_TOO_LONG);
        // An input that took no part still gets a result set in its place, with empty text and no
        // share of the batch's times.
        EXPECT_TRUE(s.result_sets[1].full_text.empty());
        EXPECT_EQ(s.result_sets[1].frontend_us, 0);
        EXPECT_EQ(s.result_sets[2].status, c.status);
        EXPECT_EQ(s.truncated, c.truncates);
        // The times of the batch shared between the two decoded inputs.
        for (size_t i : {0u, 2u}) {
            EXPECT_EQ(s.result_sets[i].frontend_us, 45);
            EXPECT_EQ(s.result_sets[i].encode_us, 15);
            // Integer division by the two decoded inputs: 90 / 2 = 45, 30 / 2 = 15, and 61 / 2 =
            // 30 with the odd microsecond dropped.
            EXPECT_EQ(s.result_sets[i].decode_us, 30);
        }
    }
}

TEST(AudioLlmBatchRun, NothingDecodedGivesEveryInputItsOwnStatus) {
    llm::AudioLlmSession s;
    // No prompt is added, so the empty BatchedDecode must not be indexed: the statuses come from
    // the callback alone, and the shaping callback fails the test if it is reached.
    const llm::BatchPrompts p(2);
    llm::push_batch_results(
        s, p, llm::BatchedDecode{}, {10, 10, 10},
        [](size_t i) { return i == 0 ? VELORA_ERR_INVALID_ARGUMENT : VELORA_ERR_AUDIO_TOO_LONG; },
        [](size_t, const std::vector<int32_t> &, velora_session::ResultSet &) { FAIL() << "nothing to shape"; });
    ASSERT_EQ(s.result_sets.size(), 2u);
    EXPECT_EQ(s.result_sets[0].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.result_sets[1].status, VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_FALSE(s.truncated);
}

TEST(AudioLlmBatchRun, FrontEndsSkipInputsWithoutSamples) {
    llm::AudioLlmSession s;
    s.n_threads = 2;
    const std::vector<float> pcm(8, 0.0f);
    // Input 1 has a count but no pointer, and input 2 a pointer but a count of zero; either one
    // alone is enough to be skipped.
    const float *inputs[] = {pcm.data(), nullptr, pcm.data(), pcm.data()};
    const int counts[] = {8, 8, 0, 8};
    // The callback may run on two threads at once, so the counters are atomic. Counting, rather
    // than setting a flag, also catches an input handled twice.
    std::vector<std::atomic<int>> seen(4);
    llm::front_ends_in_parallel(s, inputs, counts, 4, [&](int i) { seen[static_cast<size_t>(i)]++; });
    EXPECT_EQ(seen[0].load(), 1);
    EXPECT_EQ(seen[1].load(), 0);
    EXPECT_EQ(seen[2].load(), 0);
    EXPECT_EQ(seen[3].load(), 1);
}

TEST(AudioLlmBatchRun, InputTooLongNamesTheUtterance) {
    velora_test::LogCapture log;
    // 30 audio and 12 prompt tokens make 42, already past the 40-token context. The needed length,
    // 298, is passed in by the caller and not worked out here.
    EXPECT_EQ(llm::refuse_utterance_too_long("fam run_batch", 2, 30, 12, 40, 298), VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "fam run_batch: utterance 2 input too long — 30 audio + 12 prompt tokens leave no room for "
                        "output within the 40-token context (need 298). Shorten the audio (see "
                        "velora_capabilities.max_audio_ms) or split it."));
}

} // namespace
