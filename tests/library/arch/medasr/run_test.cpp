// The medasr run: the scripted fixture's words and token times, the rotary-range warning, the
// refusals, abort, and the thread count the single run computes with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/medasr/medasr_model.h"
#include "arch/medasr/medasr_run.h"
#include "arch/medasr/medasr_session.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using medasr_test::Library;
using velora_test::MedAsrFixture;
using velora_test::MedAsrProfile;

std::vector<velora_token> tokens(velora_session *s) {
    std::vector<velora_token> out;
    for (int i = 0; i < velora_n_tokens(s); ++i) {
        velora_token t;
        velora_token_init(&t);
        EXPECT_EQ(velora_get_token(s, i, &t), VELORA_OK);
        out.push_back(t);
    }
    return out;
}

TEST(MedAsrRun, ScriptedFixtureSaysHelloWorldWithTokenTimes) {
    const MedAsrFixture fx(MedAsrProfile::tiny());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world(), 2), VELORA_OK);
    ASSERT_EQ(lib.run(medasr_test::noise(1.0)), VELORA_OK);
    EXPECT_EQ(lib.text(), "hello world");
    const std::vector<velora_token> t = tokens(lib.session);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].id, fx.piece_id("\xE2\x96\x81hello"));
    EXPECT_EQ(t[0].t0_ms, 0);
    EXPECT_EQ(t[0].t1_ms, 40);
    EXPECT_EQ(t[1].t0_ms, 40);
    EXPECT_EQ(t[1].t1_ms, 80);
    const auto &s = *static_cast<const velora::medasr::MedAsrSession *>(lib.session);
    // The full text loses exactly the leading blank of the decoded text.
    EXPECT_EQ(s.result.raw_text, " hello world");
    // 1 s: 98 mel frames, 47 after one convolution, 22 encoder frames of 35 classes.
    EXPECT_EQ(s.mel.size(), 98u * 32u);
    EXPECT_EQ(s.logits.size(), 22u * 35u);
}

TEST(MedAsrRun, WarnsBeyondTheRotaryRangeAndStillTranscribes) {
    MedAsrProfile p = MedAsrProfile::tiny();
    p.max_pos_emb = 10;
    const MedAsrFixture fx(p);
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    velora_test::LogCapture log;
    ASSERT_EQ(lib.run(medasr_test::noise(1.0)), VELORA_OK);
    EXPECT_EQ(lib.text(), "hello world");
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING,
                        "medasr run: audio is 0.9 s (22 encoder frames), beyond the 10-frame RoPE range this model was "
                        "trained on; transcription may be degraded past this point. See "
                        "velora_capabilities.max_audio_ms."));
    log.clear();
    ASSERT_EQ(lib.run(medasr_test::noise(0.2)), VELORA_OK);
    EXPECT_FALSE(log.contains("RoPE range"));
}

TEST(MedAsrRun, RefusesBadInputAndShortAudio) {
    const MedAsrFixture fx(MedAsrProfile::tiny());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    const std::vector<float> pcm = medasr_test::noise(1.0);
    EXPECT_EQ(velora::medasr::run(lib.session, nullptr, 16000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::medasr::run(lib.session, pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    // Shorter than one 400-sample window: refused. From one window up to the 2320 samples (13 mel
    // frames, 5 after one convolution, one encoder frame) the clip is padded with silence.
    const auto &m = *static_cast<const velora::medasr::MedAsrModel *>(lib.model);
    EXPECT_EQ(velora::medasr::encoder_min_samples(m), 2320);
    struct Case {
        int samples;
        velora_status status;
    };
    for (const Case c :
         {Case{399, VELORA_ERR_AUDIO_TOO_SHORT}, Case{400, VELORA_OK}, Case{2319, VELORA_OK}, Case{2320, VELORA_OK}}) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(lib.run(std::vector<float>(pcm.begin(), pcm.begin() + c.samples)), c.status);
    }
    // A padded clip's tokens end within the clip.
    ASSERT_EQ(lib.run(std::vector<float>(pcm.begin(), pcm.begin() + 400)), VELORA_OK);
    for (const velora_token &t : tokens(lib.session))
        EXPECT_LE(t.t1_ms, 25);
}

TEST(MedAsrRun, AbortBeforeTheWork) {
    const MedAsrFixture fx(MedAsrProfile::tiny());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    velora_set_abort_callback(
        lib.session, [](void *) { return true; }, nullptr);
    EXPECT_EQ(lib.run(medasr_test::noise(1.0)), VELORA_ERR_ABORTED);
    EXPECT_EQ(lib.text(), "");
}

// Sessions of one thread and of four compute with their own counts and agree.
TEST(MedAsrRun, ThreadCountsAgree) {
    const MedAsrFixture fx(MedAsrProfile::tiny(), 3);
    Library one, four;
    ASSERT_EQ(one.open(fx, {}, 1), VELORA_OK);
    ASSERT_EQ(four.open(fx, {}, 4), VELORA_OK);
    const std::vector<float> pcm = medasr_test::noise(2.0, 4);
    ASSERT_EQ(one.run(pcm), VELORA_OK);
    ASSERT_EQ(four.run(pcm), VELORA_OK);
    const auto &a = *static_cast<const velora::medasr::MedAsrSession *>(one.session);
    const auto &b = *static_cast<const velora::medasr::MedAsrSession *>(four.session);
    ASSERT_EQ(a.logits.size(), b.logits.size());
    for (size_t i = 0; i < a.logits.size(); ++i)
        ASSERT_NEAR(a.logits[i], b.logits[i], 1e-4f) << i;
}

} // namespace
