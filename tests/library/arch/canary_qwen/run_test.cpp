// canary_qwen runs on scripted fixtures: the transcript, an end token first, the context check and
// the encoder's length limit (status 17), the budget and repetition stops, the abort, the budget and
// cache sizes, and an F32 cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/run_parts.h"
#include "common/llm/greedy.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using canary_qwen_test::fixture;
using canary_qwen_test::ModelPtr;
using canary_qwen_test::SessionPtr;
using velora_test::CanaryQwenFixture;
using velora_test::CanaryQwenProfile;
using velora_test::GgufFixture;
using velora_test::LogCapture;
namespace cq = velora::canary_qwen;

// EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failed load the caller goes on with whatever m holds.
ModelPtr scripted(const CanaryQwenFixture &fx, const CanaryQwenFixture::Options &o) {
    ModelPtr m;
    EXPECT_EQ(canary_qwen_test::load_fixture(fx, o, m), VELORA_OK);
    return m;
}

// The common model of these tests: its weights are scripted to answer "Hello", ".", then the end
// token, whatever the audio is.
ModelPtr hello() { return scripted(fixture(), fixture().scripted_hello()); }

// Clears the two stop flags first, so what a test reads afterwards was set by this run. The
// aborted flag is not cleared here; a test that reuses a session after an abort has to do it.
velora_status run(const SessionPtr &s, const std::vector<float> &pcm) {
    s->truncated = s->repetition = false;
    return cq::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
}

TEST(CanaryQwenRun, TranscribesTheScriptedAnswer) {
    ModelPtr m = hello();
    for (const int kv_type : {0, 1}) {
        SessionPtr s = canary_qwen_test::session(*m, kv_type);
        ASSERT_EQ(run(s, canary_qwen_test::clip(16000)), VELORA_OK);
        EXPECT_EQ(s->result.full_text, "Hello.");
        EXPECT_EQ(s->result.raw_text, "Hello.");
        EXPECT_TRUE(s->result.result_valid);
        EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
        ASSERT_EQ(s->result.segments.size(), 1u);
        EXPECT_EQ(s->result.segments[0].text, "Hello.");
        EXPECT_EQ(s->result.segments[0].t0_ms, 0);
        // The segment ends with the clip, 16000 / 16000 s = 1000 ms, and not with the encoder
        // frames, which would give 13 x 80 = 1040 ms.
        EXPECT_EQ(s->result.segments[0].t1_ms, 1000);
        EXPECT_TRUE(s->result.words.empty());
        EXPECT_FALSE(s->truncated);
        // 100 mel frames after the padding frame, 13 encoder frames of 32 values.
        EXPECT_EQ(canary_qwen_test::cs(s).audio_embd.size(), 13u * 32u);
        EXPECT_EQ(canary_qwen_test::cs(s).kv.n_ctx, 2048); // the session's first cache serves short prompts
        EXPECT_GT(s->frontend_us + s->encode_us + s->decode_us, 0);
    }
    // A second run on the same session gives the same text for a longer clip.
    SessionPtr s = canary_qwen_test::session(*m);
    ASSERT_EQ(run(s, canary_qwen_test::clip(40000)), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "Hello.");
    // 40000 samples are 2.5 s: the segment's end follows the clip while the scripted text stays
    // the same.
    EXPECT_EQ(s->result.segments.at(0).t1_ms, 2500);
}

// An answer without text is still a success: the result is valid, keeps its one segment and is not
// marked truncated.
TEST(CanaryQwenRun, EndTokenFirstGivesAnEmptyText) {
    ModelPtr m = scripted(fixture(), fixture().scripted_silence());
    SessionPtr s = canary_qwen_test::session(*m);
    ASSERT_EQ(run(s, canary_qwen_test::clip(16000)), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "");
    EXPECT_TRUE(s->result.result_valid);
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_FALSE(s->truncated);
}

TEST(CanaryQwenRun, ContextCheckCountsAudioAndPromptTokens) {
    ModelPtr m = hello();
    // One second: 13 audio tokens and 32 + 13 prompt tokens; 58 + 256 = 314 positions needed.
    for (const int n_ctx : {313, 314}) {
        // The two lengths lie on either side of the check, so one position too few is refused. The
        // whole reserve of 256 is demanded although the scripted answer is two tokens long.
        SessionPtr s = canary_qwen_test::session(*m, 0, n_ctx);
        LogCapture log;
        const velora_status st = run(s, canary_qwen_test::clip(16000));
        if (n_ctx == 313) {
            EXPECT_EQ(st, VELORA_ERR_AUDIO_TOO_LONG);
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                                "canary_qwen run: input too long — 13 audio + 45 prompt tokens leave no room for "
                                "output within the 313-token context (need 314). Shorten the audio (see "
                                "velora_capabilities.max_audio_ms) or split it into segments."));
        } else {
            EXPECT_EQ(st, VELORA_OK);
            EXPECT_EQ(s->result.full_text, "Hello.");
        }
    }
}

// The limit is inclusive: one second gives 13 encoder frames, which 13 positions accept and 12
// refuse.
TEST(CanaryQwenRun, ClipsPastTheEncoderPositionsAreRefusedBeforeEncoding) {
    for (const int limit : {12, 13}) {
        CanaryQwenFixture::Options o = fixture().scripted_hello();
        o.edit = [limit](GgufFixture &f) {
            f.set_u32("stt.canary_qwen.encoder.pos_emb_max_len", static_cast<uint32_t>(limit));
        };
        ModelPtr m = scripted(fixture(), o);
        SessionPtr s = canary_qwen_test::session(*m);
        LogCapture log;
        const velora_status st = run(s, canary_qwen_test::clip(16000));
        if (limit == 12) {
            EXPECT_EQ(st, VELORA_ERR_AUDIO_TOO_LONG);
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary_qwen run: input too long — 13 encoder frames exceed the "
                                                  "encoder's 12 positions. Shorten the audio (see "
                                                  "velora_capabilities.max_audio_ms) or split it into segments."));
            // No audio rows were stored, which shows that the refusal came before the encoder's
            // work.
            EXPECT_TRUE(canary_qwen_test::cs(s).audio_embd.empty());
        } else {
            EXPECT_EQ(st, VELORA_OK);
        }
    }
}

// The script repeats two pieces and never reaches the end token. The run returns an error status,
// yet the result stays valid and usable, and both flags are set, since a repetition stop also cuts
// the output short.
TEST(CanaryQwenRun, RepetitionStops) {
    ModelPtr m = scripted(fixture(), fixture().scripted_loop({"Hello", "."}));
    SessionPtr s = canary_qwen_test::session(*m);
    EXPECT_EQ(run(s, canary_qwen_test::clip(16000)), VELORA_ERR_OUTPUT_REPETITION);
    EXPECT_TRUE(s->truncated);
    EXPECT_TRUE(s->repetition);
    EXPECT_TRUE(s->result.result_valid);
    // The repeats are dropped: the block is kept once.
    EXPECT_EQ(s->result.full_text, "Hello.");
}

TEST(CanaryQwenRun, BudgetStops) {
    // A loop of 130 tokens is longer than the repetition guard's blocks: decoding runs into the budget.
    CanaryQwenProfile p = CanaryQwenProfile::compact();
    p.use_long_chain_decoder();
    // The filler count must match the number of pieces in the loop below, which are looked up in
    // this fixture's vocabulary.
    p.filler_pieces = 130;
    const CanaryQwenFixture fx(p);
    ModelPtr m = scripted(fx, fx.scripted_loop(velora_test::numbered_pieces("w", 130)));
    SessionPtr s = canary_qwen_test::session(*m);
    LogCapture log;
    // One second of audio gets the least budget of 256 tokens. That is one pass of 130 and 126
    // tokens of the next, so the loop is not even completed twice.
    EXPECT_EQ(run(s, canary_qwen_test::clip(16000)), VELORA_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(s->truncated);
    EXPECT_FALSE(s->repetition);
    EXPECT_TRUE(log.contains("canary_qwen run: output truncated at 256 tokens — decode reached the generation budget "
                             "before end-of-stream; the transcript may be incomplete."));
    // rfind from position 0 tests that the text starts with these pieces; the partial transcript
    // is kept after the stop.
    EXPECT_EQ(s->result.full_text.rfind("w0w1w2", 0), 0u);
}

bool abort_now(void *) { return true; }
// A global counter, since the callback is a plain function. It must be set to 0 before each use.
int g_polls = 0;
bool abort_on_third(void *) { return ++g_polls >= 3; }

TEST(CanaryQwenRun, AbortAndBadInput) {
    ModelPtr m = hello();
    SessionPtr s = canary_qwen_test::session(*m);
    s->abort_callback = abort_now;
    EXPECT_EQ(run(s, canary_qwen_test::clip(16000)), VELORA_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_TRUE(canary_qwen_test::cs(s).audio_embd.empty());
    // Polled before the run and before each step: the third poll stops decoding after one step and the
    // text so far is kept.
    s->aborted = false;
    g_polls = 0;
    // The first poll lets the run start and the prefill yields "Hello". The second allows the step
    // that yields ".", and the third stops before the step that would yield the end token. The
    // count of exactly 3 shows that polling ends with the first true answer.
    s->abort_callback = abort_on_third;
    EXPECT_EQ(run(s, canary_qwen_test::clip(16000)), VELORA_ERR_ABORTED);
    EXPECT_EQ(g_polls, 3);
    EXPECT_EQ(s->result.full_text, "Hello."); // the end token was not reached
    EXPECT_TRUE(s->result.result_valid);
    // Without the callback, the refusals below can come from the arguments alone: null samples, a
    // length of zero and a null session.
    s->abort_callback = nullptr;
    const std::vector<float> pcm = canary_qwen_test::clip(100);
    EXPECT_EQ(cq::run(s.get(), nullptr, 100, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(cq::run(s.get(), pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(cq::run(nullptr, pcm.data(), 100, nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

// The budget is 12 tokens per second of audio, at least 256 and at most the room left. Ten seconds
// would give 120 and are raised to 256; sixty give 720, cut to 500 when that is all the room.
// Negative room gives 0, and with no known token duration the audio token count of 300 is used.
TEST(CanaryQwenRun, BudgetAndCacheSizes) {
    // 80 ms per audio token: 10 s (125 tokens) get the least budget, 60 s (750 tokens) 12 a second.
    EXPECT_EQ(velora::llm::audio_generation_budget(80.0, 125, 4000), 256);
    EXPECT_EQ(velora::llm::audio_generation_budget(80.0, 750, 4000), 720);
    EXPECT_EQ(velora::llm::audio_generation_budget(80.0, 750, 500), 500);
    EXPECT_EQ(velora::llm::audio_generation_budget(80.0, 750, -3), 0);
    EXPECT_EQ(velora::llm::audio_generation_budget(0.0, 300, 4000), 300);
    struct Case {
        int64_t need;
        int32_t cap, want;
    };
    // The cache length grows by doubling from 1024 and is then held to the cap: 1500 needs 2048,
    // 2100 needs 4096 or the cap of 3000, and 300 still gets 1024 unless the cap is 700.
    for (const Case &c : {Case{1500, 4096, 2048}, Case{2100, 4096, 4096}, Case{2100, 3000, 3000}, Case{300, 4096, 1024},
                          Case{300, 700, 700}})
        EXPECT_EQ(velora::llm::kv_length_for(c.need, c.cap), c.want) << c.need << " " << c.cap;
}

// With 3 frames the prompt is 32 + 3 + 13 = 48 tokens. The tokens on both sides of the locators
// are checked too, because the audio rows are laid over the prompt by position and a shift of one
// would overwrite the text around them.
TEST(CanaryQwenRun, PromptSplicesOneLocatorPerEncoderFrame) {
    ModelPtr m = hello();
    const std::vector<int32_t> p = cq::build_prompt(*m, 3);
    ASSERT_EQ(p.size(), m->prompt_prefix_ids.size() + 3 + m->prompt_suffix_ids.size());
    const size_t at = m->prompt_prefix_ids.size();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(p[at + i], fixture().audio_locator());
    EXPECT_EQ(p[at - 1], m->prompt_prefix_ids.back());
    EXPECT_EQ(p[at + 3], m->chat.im_end);
}

} // namespace
