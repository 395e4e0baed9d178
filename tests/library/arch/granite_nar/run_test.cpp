// granite_speech_nar runs end to end on the scripted fixture: the draft is corrected by the decoder's
// pass, the session keeps the stage outputs, and the statuses of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite_nar/run.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using granite_nar_test::ModelPtr;
using granite_nar_test::SessionPtr;
using velora_test::GraniteNarFixture;
using velora_test::GraniteNarProfile;
using velora_test::LogCapture;
namespace gn = velora::granite_nar;

TEST(GraniteNarRun, ScriptedFixtureSaysHello) {
    ModelPtr m = granite_nar_test::hello();
    ASSERT_NE(m, nullptr);
    SessionPtr s = granite_nar_test::session(*m);
    ASSERT_NE(s, nullptr);
    const std::vector<float> pcm = granite_nar_test::clip(16000);
    const velora_run_params p = granite_nar_test::params();
    ASSERT_EQ(gn::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "Hello");
    EXPECT_EQ(s->result.raw_text, "Hello");
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].t1_ms, 1000);
    EXPECT_TRUE(s->result.result_valid);
    EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
}

TEST(GraniteNarRun, ArgumentsAndTooLittleAudio) {
    ModelPtr m = granite_nar_test::hello();
    ASSERT_NE(m, nullptr);
    SessionPtr s = granite_nar_test::session(*m);
    const std::vector<float> pcm = granite_nar_test::clip(16000);
    const velora_run_params p = granite_nar_test::params();
    EXPECT_EQ(gn::run(nullptr, pcm.data(), 16000, &p), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(gn::run(s.get(), nullptr, 16000, &p), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(gn::run(s.get(), pcm.data(), 0, &p), VELORA_ERR_INVALID_ARGUMENT);
    LogCapture log;
    const velora_status st = gn::run(s.get(), pcm.data(), 100, &p);
    EXPECT_NE(st, VELORA_OK);
    EXPECT_TRUE(log.contains("granite_nar run: mel/stack failed ("));
    // 400 samples give three frames, one stacked row: fewer than the 2 an audio token takes. The
    // decoder would have no audio; the clip is refused as too short rather than as a graph fault.
    log.clear();
    EXPECT_EQ(gn::run(s.get(), pcm.data(), 400, &p), VELORA_ERR_AUDIO_TOO_SHORT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite_nar run: audio too short — 1 encoder frames, 2 per audio token"));
    EXPECT_FALSE(s->result.result_valid);
    EXPECT_EQ(gn::run(s.get(), pcm.data(), 640, &p), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "Hello");
}

// A session context of 10 positions: 1 s gives 25 audio tokens (50 frames / rate 2) and 8 slots.
TEST(GraniteNarRun, AudioAndSlotsBeyondTheContext) {
    ModelPtr m = granite_nar_test::hello();
    ASSERT_NE(m, nullptr);
    SessionPtr s = granite_nar_test::session(*m, 10);
    const std::vector<float> pcm = granite_nar_test::clip(16000);
    const velora_run_params p = granite_nar_test::params();
    LogCapture log;
    EXPECT_EQ(gn::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite_nar run: input too long — 25 audio + 8 text tokens exceed the "
                                          "10-token context. Shorten audio or see velora_capabilities.max_audio_ms."));
    // The encoder and projector ran first.
    EXPECT_EQ(granite_nar_test::ns(s).n_frames, 50);
    EXPECT_EQ(granite_nar_test::ns(s).n_audio, 25);
    EXPECT_EQ(granite_nar_test::ns(s).audio_embd.size(), 25u * 32u);
    EXPECT_FALSE(s->result.result_valid);
}

struct AbortAfter {
    int polls = 0;
    int answer_at = 0;
};

bool abort_after(void *user) {
    auto *a = static_cast<AbortAfter *>(user);
    return ++a->polls == a->answer_at;
}

// The abort callback is polled before the front end, the encoder, the projector and the decoder.
TEST(GraniteNarRun, AbortIsPolledBetweenStages) {
    ModelPtr m = granite_nar_test::hello();
    ASSERT_NE(m, nullptr);
    const std::vector<float> pcm = granite_nar_test::clip(16000);
    const velora_run_params p = granite_nar_test::params();
    struct Case {
        int answer_at;
        int32_t frames; // T when the run stopped
        bool encoded;   // captures read back
        int32_t audio;  // A when the run stopped
    } cases[] = {{1, 0, false, 0}, {2, 50, false, 0}, {3, 50, true, 0}, {4, 50, true, 25}};
    for (const Case &c : cases) {
        SessionPtr s = granite_nar_test::session(*m);
        AbortAfter a;
        a.answer_at = c.answer_at;
        s->abort_callback = abort_after;
        s->abort_user_data = &a;
        EXPECT_EQ(gn::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), VELORA_ERR_ABORTED) << c.answer_at;
        EXPECT_EQ(granite_nar_test::ns(s).n_frames, c.frames) << c.answer_at;
        EXPECT_EQ(granite_nar_test::ns(s).captures.empty(), !c.encoded) << c.answer_at;
        EXPECT_EQ(granite_nar_test::ns(s).n_audio, c.audio) << c.answer_at;
        EXPECT_FALSE(s->result.result_valid);
    }
    // Never answering true: four polls and the transcript.
    SessionPtr s = granite_nar_test::session(*m);
    AbortAfter a;
    s->abort_callback = abort_after;
    s->abort_user_data = &a;
    EXPECT_EQ(gn::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), VELORA_OK);
    EXPECT_EQ(a.polls, 4);
    EXPECT_EQ(s->result.full_text, "Hello");
}

} // namespace
