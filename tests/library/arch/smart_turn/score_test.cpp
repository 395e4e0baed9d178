// Scoring clips: the accepted lengths, where the clip lands in the window, the normalised window,
// the abort poll, the threshold's independence and the refusals, whose probability is never
// written.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/log_capture.h"

namespace {

using velora_test::LogCapture;
using velora_test::SmartTurnFixture;
using velora_test::SmartTurnProfile;

// Must equal the tiny fixture's max_audio_samples, since the tests index the session's window with
// it.
constexpr int k_window = 16000;

// Checks both sides of each limit: 1 and 16000 samples are scored, 0 and 16001 are refused. The
// length is signed, so -1 must be caught before it is used as a size.
TEST(SmartTurnScore, ClipLengthsFromOneSampleToTheWindowAreScored) {
    struct Case {
        int64_t samples;
        velora_status status;
    } const cases[] = {{1, VELORA_OK},
                       {160, VELORA_OK},
                       {k_window - 1, VELORA_OK},
                       {k_window, VELORA_OK},
                       {0, VELORA_ERR_INVALID_ARGUMENT},
                       {-1, VELORA_ERR_INVALID_ARGUMENT},
                       {k_window + 1, VELORA_ERR_INVALID_ARGUMENT}};
    auto s = smart_turn_test::new_session(smart_turn_test::tiny_model());
    // One sample longer than the window, so that even the overlong case passes a buffer that
    // really holds the stated length.
    const std::vector<float> pcm = smart_turn_test::audio(k_window + 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.samples);
        LogCapture capture;
        float p = -1.0f;
        // Calls the operation directly, because a vector could not express a negative length or
        // one that differs from the buffer's size.
        EXPECT_EQ(velora::smart_turn::k_turn_ops.score_clip(s.get(), pcm.data(), c.samples, &p), c.status);
        if (c.status == VELORA_OK) {
            EXPECT_TRUE(p > 0.0f && p < 1.0f) << p;
        } else {
            EXPECT_EQ(p, -1.0f); // written only on success
            EXPECT_TRUE(capture.has(VELORA_LOG_ERROR,
                                    "smart_turn: clip of " + std::to_string(c.samples) + " samples outside 1..16000"));
        }
    }
}

// Padding goes in front of the clip. With 3 samples, indices 0 to 15996 are zero and the clip
// fills 15997 to 15999. Normalisation is off so that the samples can be compared exactly.
TEST(SmartTurnScore, TheClipEndsAtTheEndOfTheWindowAfterSilence) {
    const float clip[] = {0.25f, -0.5f, 0.75f};
    struct Case {
        int64_t n;
    } const cases[] = {{1}, {3}};
    for (const Case &c : cases) {
        std::vector<float> window;
        velora::smart_turn::prepare_window(clip, c.n, k_window, false, 1e-7f, window);
        ASSERT_EQ(window.size(), static_cast<size_t>(k_window));
        for (int64_t i = 0; i < c.n; ++i)
            EXPECT_EQ(window[static_cast<size_t>(k_window - c.n + i)], clip[i]);
        // Counts zeros only ahead of the clip; the total must be the full padding length, so a
        // stray sample anywhere in the padding fails.
        EXPECT_EQ(std::count(window.begin(), window.end() - c.n, 0.0f), k_window - c.n);
    }
}

// Sums in double, so that rounding over 16000 floats stays well below the tolerances used here. An
// empty vector would divide zero by zero.
double mean_of(const std::vector<float> &v) {
    double s = 0.0;
    for (const float x : v)
        s += x;
    return s / static_cast<double>(v.size());
}

// Population variance, dividing by the count and not by the count less one.
double variance_of(const std::vector<float> &v) {
    const double m = mean_of(v);
    double s = 0.0;
    for (const float x : v)
        s += (x - m) * (x - m);
    return s / static_cast<double>(v.size());
}

// The statistics cover the whole window and not just the clip. The constant clip shows it: 4000
// samples of 0.3 after 12000 zeros have mean 0.075 and variance 0.016875, although the clip alone
// has none.
TEST(SmartTurnScore, TheNormalisedWindowHasMeanZeroAndUnitVariancePaddingIncluded) {
    auto s = smart_turn_test::new_session(smart_turn_test::tiny_model());
    // Every clip is shorter than the window, which the last check needs, as it reads the sample
    // just before the clip: index 6399 for 9600 samples. A full-length clip would have no such
    // sample.
    const std::vector<float> clips[] = {smart_turn_test::audio(9600), std::vector<float>(4000, 0.3f),
                                        std::vector<float>(1, 0.5f), smart_turn_test::audio(1)};
    for (const std::vector<float> &pcm : clips) {
        SCOPED_TRACE(pcm.size());
        std::vector<float> raw;
        velora::smart_turn::prepare_window(pcm.data(), static_cast<int64_t>(pcm.size()), k_window, false, 0.0f, raw);
        // The variance before scaling sets the expected result v / (v + 1e-7). For the single
        // sample of 0.5, v is about 1.56e-5 and the result about 0.9936, so comparing with exactly
        // 1 would fail.
        const double v = variance_of(raw);
        float p = 0.0f;
        ASSERT_EQ(smart_turn_test::score(*s, pcm, p), VELORA_OK);
        EXPECT_NEAR(mean_of(s->window), 0.0, 1e-6);
        // Unit variance up to the epsilon, which dominates only for a nearly silent window.
        EXPECT_NEAR(variance_of(s->window), v / (v + 1e-7), 1e-4);
        // The padding, shifted and scaled like the clip, is one value.
        EXPECT_EQ(s->window.front(), s->window[static_cast<size_t>(k_window) - pcm.size() - 1]);
    }
}

// Mean and variance are both zero here, so the epsilon alone keeps the scaling from dividing zero
// by zero and filling the window with NaN.
TEST(SmartTurnScore, ASilentClipStaysSilentAndFinite) {
    auto s = smart_turn_test::new_session(smart_turn_test::tiny_model());
    float p = -1.0f;
    ASSERT_EQ(smart_turn_test::score(*s, std::vector<float>(8000, 0.0f), p), VELORA_OK);
    EXPECT_EQ(std::count(s->window.begin(), s->window.end(), 0.0f), k_window);
    EXPECT_TRUE(std::isfinite(p) && p > 0.0f && p < 1.0f) << p;
}

TEST(SmartTurnScore, WithoutNormalisationTheWindowIsScoredAsGiven) {
    SmartTurnProfile profile = SmartTurnProfile::tiny();
    profile.waveform_normalize = false;
    smart_turn_test::ModelPtr m;
    ASSERT_EQ(smart_turn_test::load_fixture(SmartTurnFixture(profile), {}, m), VELORA_OK);
    auto s = smart_turn_test::new_session(*m);
    // A full-length clip leaves no padding, so the window can be compared with the input as a
    // whole.
    const std::vector<float> pcm = smart_turn_test::audio(k_window);
    float plain = 0.0f;
    ASSERT_EQ(smart_turn_test::score(*s, pcm, plain), VELORA_OK);
    EXPECT_EQ(s->window, pcm);
    // The same weights with normalisation score the scaled window otherwise.
    auto t = smart_turn_test::new_session(smart_turn_test::tiny_model());
    float normalised = 0.0f;
    ASSERT_EQ(smart_turn_test::score(*t, pcm, normalised), VELORA_OK);
    EXPECT_NE(t->window, pcm);
    EXPECT_NE(plain, normalised);
}

// The probability must come out bit for bit the same whatever the threshold. This also needs the
// fixture to produce the same weights when only the threshold in its profile differs.
TEST(SmartTurnScore, TheThresholdNeverChangesTheProbability) {
    const std::vector<float> pcm = smart_turn_test::audio(12000);
    auto base = smart_turn_test::new_session(smart_turn_test::tiny_model());
    float want = 0.0f;
    ASSERT_EQ(smart_turn_test::score(*base, pcm, want), VELORA_OK);
    for (const float threshold : {0.0f, 0.9f, 1.0f}) {
        SmartTurnProfile profile = SmartTurnProfile::tiny();
        profile.threshold = threshold;
        smart_turn_test::ModelPtr m;
        ASSERT_EQ(smart_turn_test::load_fixture(SmartTurnFixture(profile), {}, m), VELORA_OK);
        auto s = smart_turn_test::new_session(*m);
        float p = 0.0f;
        ASSERT_EQ(smart_turn_test::score(*s, pcm, p), VELORA_OK);
        EXPECT_EQ(p, want) << threshold;
    }
}

// Scores a, then b, then a again in one session, so anything b left behind would show up in the
// repeat. The second session shows that the result does not depend on which session computes it.
// Equality is exact, with no tolerance.
TEST(SmartTurnScore, ClipsAreIndependentAndSessionsAgree) {
    const std::vector<float> a = smart_turn_test::audio(12000, 3), b = smart_turn_test::audio(5000, 9);
    auto s = smart_turn_test::new_session(smart_turn_test::tiny_model());
    auto t = smart_turn_test::new_session(smart_turn_test::tiny_model());
    float pa = 0.0f, pb = 0.0f, again = 0.0f, other = 0.0f;
    ASSERT_EQ(smart_turn_test::score(*s, a, pa), VELORA_OK);
    ASSERT_EQ(smart_turn_test::score(*s, b, pb), VELORA_OK);
    ASSERT_EQ(smart_turn_test::score(*s, a, again), VELORA_OK);
    ASSERT_EQ(smart_turn_test::score(*t, a, other), VELORA_OK);
    EXPECT_NE(pa, pb);
    EXPECT_EQ(pa, again);
    EXPECT_EQ(pa, other);
    EXPECT_GT(s->frontend_us, 0);
    EXPECT_GT(s->encode_us, 0);
}

// Sessions may run at the same time on one shared model, provided each thread has its own. The
// expected values are computed one after another beforehand, and the threaded results must equal
// them exactly.
TEST(SmartTurnScore, SessionsOfOneModelScoreOnTwoThreadsAsAlone) {
    const auto &m = smart_turn_test::tiny_model();
    const std::vector<float> clips[] = {smart_turn_test::audio(12000, 3), smart_turn_test::audio(16000, 4)};
    float alone[2] = {0.0f, 0.0f}, together[2] = {-1.0f, -1.0f};
    for (int i = 0; i < 2; ++i) {
        auto s = smart_turn_test::new_session(m);
        ASSERT_EQ(smart_turn_test::score(*s, clips[i], alone[i]), VELORA_OK);
    }
    // Starts as an error, so a thread that never stored a result cannot pass as a success.
    velora_status st[2] = {VELORA_ERR_BACKEND, VELORA_ERR_BACKEND};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            auto s = smart_turn_test::new_session(m);
            // Repeats the clip to make overlap between the threads likelier, and stops at the
            // first failure so that a later success cannot overwrite its status. Each thread
            // writes only its own array elements, so no lock is needed.
            for (int round = 0; round < 3 && (round == 0 || st[i] == VELORA_OK); ++round)
                st[i] = smart_turn_test::score(*s, clips[i], together[i]);
        });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(st[i], VELORA_OK);
        EXPECT_EQ(together[i], alone[i]);
    }
}

// The callback asks to stop at its first call, so exactly one poll shows that no further work was
// attempted. The mel frames must be present by then while the probability stays unwritten.
TEST(SmartTurnScore, AnAbortAfterTheFrontEndStopsTheClip) {
    auto s = smart_turn_test::new_session(smart_turn_test::tiny_model());
    int polls = 0;
    // The lambda captures nothing and reaches the counter through abort_user_data, which must
    // therefore outlive the scoring call.
    s->abort_callback = [](void *user) {
        ++*static_cast<int *>(user);
        return true;
    };
    s->abort_user_data = &polls;
    float p = -1.0f;
    EXPECT_EQ(smart_turn_test::score(*s, smart_turn_test::audio(8000), p), VELORA_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(p, -1.0f);
    EXPECT_FALSE(s->mel_frames.empty()); // the front end ran first
    // The same session must be usable after an abort: the next score succeeds and clears the
    // aborted flag.
    s->abort_callback = [](void *) { return false; };
    EXPECT_EQ(smart_turn_test::score(*s, smart_turn_test::audio(8000), p), VELORA_OK);
    EXPECT_FALSE(s->aborted);
}

TEST(SmartTurnScore, BadArgumentsAreRefused) {
    const auto &ops = velora::smart_turn::k_turn_ops;
    auto s = smart_turn_test::new_session(smart_turn_test::tiny_model());
    const std::vector<float> pcm = smart_turn_test::audio(100);
    float p = -1.0f;
    EXPECT_EQ(ops.score_clip(s.get(), nullptr, 100, &p), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ops.score_clip(s.get(), pcm.data(), 100, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ops.score_clip(nullptr, pcm.data(), 100, &p), VELORA_ERR_INVALID_ARGUMENT);
    // Done after the other session checks, because the session cannot score any more once its
    // model is gone.
    s->model = nullptr;
    EXPECT_EQ(ops.score_clip(s.get(), pcm.data(), 100, &p), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(p, -1.0f);
    // Without a model, info reports an empty window, so a caller can ask without checking first.
    EXPECT_EQ(ops.info(nullptr).max_audio_samples, 0);
}

} // namespace
