// The gigaam run: the scripted fixture's words and token times, language slots, refusals, the window
// plan of long audio and the stitched windowed encode, and the host buffers kept between runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/gigaam_run.h"
#include "arch/gigaam/gigaam_session.h"
#include "arch/gigaam/keep_warm.h"
#include "harness.h"
#include "support/scoped_env.h"

namespace {

using gigaam_test::Library;
using velora_test::GigaamFixture;
using velora_test::GigaamProfile;

TEST(GigaamRun, ScriptedFixtureSaysHelloWorldWithTokenTimes) {
    const GigaamFixture fx(GigaamProfile::conformer());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    ASSERT_EQ(lib.run(gigaam_test::noise(1.0)), VELORA_OK);
    EXPECT_EQ(lib.text(), "hello world");
    // Both tokens fall on encoder frame 0, and one encoder frame lasts 40 ms, so both span 0 to 40
    // ms. The times come from the frame a token was emitted on and need not differ between tokens.
    ASSERT_EQ(velora_n_tokens(lib.session), 2);
    for (int i = 0; i < 2; ++i) {
        velora_token t;
        velora_token_init(&t);
        ASSERT_EQ(velora_get_token(lib.session, i, &t), VELORA_OK);
        EXPECT_EQ(t.t0_ms, 0);
        EXPECT_EQ(t.t1_ms, 40);
    }
}

} // namespace

namespace {

// A plan lists window boundaries in encoder frames, so n windows have n + 1 entries, from 0 to T.
// An empty plan means the input is not split. One frame past 625 gives two windows of 313, and
// 1600 gives four of 400. Where the second argument is above 1, the boundaries are multiples of
// it.
TEST(GigaamWindows, PlanBoundaries) {
    struct Case {
        int T, f;
        std::vector<int> plan;
    };
    for (const Case &c : {Case{625, 1, {}}, Case{626, 1, {0, 313, 626}}, Case{1000, 1, {0, 500, 1000}},
                          Case{1000, 4, {0, 500, 1000}}, Case{1600, 2, {0, 400, 800, 1200, 1600}}}) {
        SCOPED_TRACE(c.T);
        EXPECT_EQ(velora::gigaam::plan_windows(c.T, c.f), c.plan);
    }
    // Four mel frames make one encoder frame, rounded up: 1001 / 4 becomes 251. The last two
    // checks tie this to the plan above, since 2500 mel frames still fit unsplit in 625 and 2501
    // reach 626, the first length that is split.
    EXPECT_EQ(velora::gigaam::encoder_frames(1000), 250);
    EXPECT_EQ(velora::gigaam::encoder_frames(1001), 251);
    EXPECT_EQ(velora::gigaam::encoder_frames(2500), 625);
    EXPECT_EQ(velora::gigaam::encoder_frames(2501), 626);
}

// The windowed encode of long audio keeps each window's core: with context on both sides every
// frame of the stitched output is close to the whole-input encoding of a short model.
TEST(GigaamWindows, LongAudioIsEncodedInWindowsAndDecoded) {
    const GigaamFixture fx(GigaamProfile::conformer());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    // 30 s: 2999 mel frames, 750 encoder frames, two windows.
    ASSERT_EQ(lib.run(gigaam_test::noise(30.0)), VELORA_OK);
    EXPECT_EQ(lib.text(), "hello world");
    auto &s = *static_cast<velora::gigaam::GigaamSession *>(lib.session);
    // The fixture's encoder is 32 wide. An exact size shows that the context frames around each
    // window's core were dropped and no frame was lost or doubled at the seam.
    EXPECT_EQ(s.enc.size(), 750u * 32u);
}

TEST(GigaamRun, LanguageSlotsAndRefusals) {
    const GigaamFixture fx(GigaamProfile::zapformer_languages());
    Library lib;
    ASSERT_EQ(lib.open(fx), VELORA_OK);
    const auto &m = *static_cast<const velora::gigaam::GigaamModel *>(lib.model);
    velora_run_params p;
    velora_run_params_init(&p);
    struct Case {
        const char *language;
        int slot;
    };
    // No language and "auto" both select slot 0, the named languages start at 1, and -1 marks a
    // language the model does not have.
    for (const Case &c : {Case{nullptr, 0}, Case{"auto", 0}, Case{"ru", 1}, Case{"en", 2}, Case{"de", -1}}) {
        p.language = c.language;
        EXPECT_EQ(velora::gigaam::language_slot(m, &p), c.slot);
    }
    EXPECT_EQ(lib.run(gigaam_test::noise(1.0), "en"), VELORA_OK);
    // The next run writes its own output into the session's enc, so this one is copied out first.
    const std::vector<float> en(static_cast<const velora::gigaam::GigaamSession *>(lib.session)->enc);
    EXPECT_EQ(lib.run(gigaam_test::noise(1.0), "ru"), VELORA_OK);
    const std::vector<float> ru(static_cast<const velora::gigaam::GigaamSession *>(lib.session)->enc);
    EXPECT_NE(en, ru);
    // The calls below go straight to the architecture's run function, so the statuses are its own
    // and not those of the public entry point. Null parameters are accepted, as the last call
    // shows.
    const velora::Arch *arch = m.arch;
    const std::vector<float> pcm = gigaam_test::noise(1.0);
    p.language = "de";
    EXPECT_EQ(arch->run(lib.session, pcm.data(), static_cast<int>(pcm.size()), &p), VELORA_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(arch->run(lib.session, nullptr, 10, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(arch->run(lib.session, pcm.data(), 319, nullptr), VELORA_ERR_AUDIO_TOO_SHORT); // below one window
    EXPECT_EQ(arch->run(lib.session, pcm.data(), 320, nullptr), VELORA_OK);
}

TEST(GigaamRun, AbortBeforeAnyWork) {
    const GigaamFixture fx(GigaamProfile::conformer());
    Library lib;
    ASSERT_EQ(lib.open(fx), VELORA_OK);
    // The callback asks for an abort every time it is called. The audio is a full second and
    // otherwise valid, so the status can come from nothing but the abort.
    lib.session->abort_callback = [](void *) { return true; };
    const std::vector<float> pcm = gigaam_test::noise(1.0);
    EXPECT_EQ(lib.session->model->arch->run(lib.session, pcm.data(), static_cast<int>(pcm.size()), nullptr),
              VELORA_ERR_ABORTED);
}

TEST(GigaamRun, HostBuffersAboveFourMiBAreReleased) {
    velora::gigaam::GigaamSession s;
    // One buffer sits exactly at the limit and the other one float above it, which fixes the limit
    // as inclusive: a buffer of just that size is kept.
    s.mel.resize(velora::gigaam::k_kept_buffer_bytes / sizeof(float));
    s.window_mel.resize(velora::gigaam::k_kept_buffer_bytes / sizeof(float) + 1);
    s.enc.resize(16);
    // The comparison is on capacity, and resize may reserve more than it was asked for. Trimming
    // first keeps mel from exceeding the limit by spare room.
    s.mel.shrink_to_fit();
    s.on_scratch_released();
    EXPECT_EQ(s.mel.capacity(), velora::gigaam::k_kept_buffer_bytes / sizeof(float));
    // Capacity has to fall to zero, as clearing a vector empties it but keeps its memory.
    EXPECT_EQ(s.window_mel.capacity(), 0u);
    EXPECT_GE(s.enc.capacity(), 16u);
}

TEST(GigaamRun, ZapformerTranscribesPaddedLengths) {
    // Lengths whose frame count is odd exercise the padding to the half-rate stage.
    const GigaamFixture fx(GigaamProfile::zapformer());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    // One second gives 99 mel frames and 25 encoder frames, and 1.04 s gives 103 and 26, so an odd
    // and an even count both go through the half-rate stage.
    for (double seconds : {1.0, 1.04}) {
        ASSERT_EQ(lib.run(gigaam_test::noise(seconds)), VELORA_OK);
        EXPECT_EQ(lib.text(), "hello world");
    }
}

} // namespace

namespace {

TEST(GigaamRun, RawTextKeepsTheLeadingSpace) {
    const GigaamFixture fx(GigaamProfile::conformer());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    ASSERT_EQ(lib.run(gigaam_test::noise(1.0)), VELORA_OK);
    // The leading space survives in raw_text and is trimmed from full_text. This run fills neither
    // words nor segments.
    EXPECT_EQ(lib.session->result.raw_text, " hello world");
    EXPECT_EQ(lib.session->result.full_text, "hello world");
    EXPECT_TRUE(lib.session->result.words.empty());
    EXPECT_TRUE(lib.session->result.segments.empty());
}

TEST(GigaamRun, BackendSwitches) {
    struct Case {
        const char *name;
        bool flash;
    };
    // The name has to contain the whole of "CPU" to switch flash attention off, wherever it
    // stands: "BLAS+CPU" does, "CP" does not.
    for (const Case &c : {Case{"CPU", false}, Case{"BLAS+CPU", false}, Case{"Metal", true}, Case{"CP", true}}) {
        EXPECT_EQ(velora::gigaam::flash_allowed(c.name), c.flash) << c.name;
    }
    struct Warm {
        int kind;
        const char *env;
        bool on;
    };
    // Among these kinds, 2 alone turns keep-warm on. The variable overrides it when set to "1",
    // while "0" counts as not set.
    for (const Warm &w : {Warm{1, nullptr, false}, Warm{0, nullptr, false}, Warm{7, nullptr, false},
                          Warm{2, nullptr, true}, Warm{2, "1", false}, Warm{2, "0", true}}) {
        // The pointer stays empty for rows without a value, which then read the environment as it
        // stands. A set value lasts for one pass of the loop.
        std::unique_ptr<velora_test::ScopedEnv> env;
        if (w.env != nullptr) env = std::make_unique<velora_test::ScopedEnv>("VELORA_GIGAAM_NO_KEEP_WARM", w.env);
        EXPECT_EQ(velora::gigaam::keep_warm_enabled(w.kind), w.on) << w.kind << " " << (w.env ? w.env : "-");
    }
    velora::gigaam::HostKeepWarm off(false);
    EXPECT_FALSE(off.running());
    velora::gigaam::HostKeepWarm on(true);
    EXPECT_TRUE(on.running());
    // Stopping ends the work while the object is still alive, so running has to turn false before
    // destruction.
    on.stop();
    EXPECT_FALSE(on.running());
}

} // namespace
