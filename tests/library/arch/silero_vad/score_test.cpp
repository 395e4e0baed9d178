// Scoring through the voice-activity table: the whole network against a double-precision
// reference, block cutting and abort polls, windows and context, the state sized on first use,
// and the debug trace with its shapes and the STFT against torch.stft (golden values).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "debug_dump.h"
#include "harness.h"
#include "reference.h"
#include "support/temp_dir.h"

namespace {

#include "reference_golden.inc"

using velora::silero_vad::k_vad_ops;
using velora::silero_vad::Model;
using velora::silero_vad::Session;

// Float graph and fast exponential against double arithmetic (observed about 1e-6 on the tiny
// model, 2e-6 on the standard one).
constexpr double k_prob_tol = 2e-5;

struct PollCounter {
    int polls = 0;
    int abort_at = -1; // poll number (1-based) that answers true
    static bool callback(void *self) {
        auto *c = static_cast<PollCounter *>(self);
        return ++c->polls == c->abort_at;
    }
};

TEST(SileroScore, MatchesTheDoubleReference) {
    for (bool standard : {false, true}) {
        SCOPED_TRACE(standard ? "standard" : "tiny");
        const Model &m = standard ? silero_test::standard_model() : silero_test::tiny_model();
        const auto &fx = standard ? silero_test::standard_fixture() : silero_test::tiny_fixture();
        const int frames = 40;
        const std::vector<float> pcm = silero_test::audio(m, frames);
        auto s = silero_test::new_session(m);
        std::vector<float> probs;
        ASSERT_EQ(silero_test::score(*s, pcm, probs), VELORA_OK);
        silero_test::Reference ref(fx);
        const std::vector<double> want = ref.score(pcm.data(), frames);
        double lo = 1, hi = 0;
        for (int i = 0; i < frames; ++i) {
            EXPECT_NEAR(probs[i], want[i], k_prob_tol) << i;
            lo = std::min(lo, want[i]);
            hi = std::max(hi, want[i]);
        }
        EXPECT_GT(hi - lo, 1e-4); // the audio moves the probabilities
    }
}

TEST(SileroScore, LongCallsRunInBlocksOf256) {
    const Model &m = silero_test::tiny_model();
    const std::vector<float> pcm = silero_test::audio(m, 600);
    auto s = silero_test::new_session(m);
    PollCounter counter;
    s->abort_callback = PollCounter::callback;
    s->abort_user_data = &counter;
    std::vector<float> whole;
    ASSERT_EQ(silero_test::score(*s, pcm, whole), VELORA_OK);
    EXPECT_EQ(counter.polls, 3);
    EXPECT_EQ(s->graph_frames, 88); // rebuilt for the last block
    // The same stream in uneven calls gives the same probabilities.
    auto t = silero_test::new_session(m);
    std::vector<float> pieces;
    size_t at = 0;
    for (int frames : {1, 3, 300, 40, 256}) {
        const size_t n = static_cast<size_t>(frames) * m.hparams.frame_samples;
        std::vector<float> chunk(pcm.begin() + at, pcm.begin() + at + n), probs;
        ASSERT_EQ(silero_test::score(*t, chunk, probs), VELORA_OK);
        if (frames == 1) {
            EXPECT_EQ(t->graph_frames, 4);
        }
        pieces.insert(pieces.end(), probs.begin(), probs.end());
        at += n;
    }
    EXPECT_EQ(t->graph_frames, 256);
    ASSERT_EQ(pieces.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i)
        ASSERT_NEAR(pieces[i], whole[i], 1e-6) << i;
}

TEST(SileroScore, SingleAndZeroFrames) {
    const Model &m = silero_test::tiny_model();
    auto s = silero_test::new_session(m);
    const std::vector<float> pcm = silero_test::audio(m, 2);
    float probs[2] = {-1.0f, -1.0f};
    ASSERT_EQ(k_vad_ops.score(s.get(), pcm.data(), 1, probs), VELORA_OK);
    EXPECT_GE(probs[0], 0.0f);
    EXPECT_EQ(probs[1], -1.0f);
    EXPECT_EQ(s->graph_frames, 4);
    const std::vector<float> h = s->lstm_h, ctx = s->audio_context;
    EXPECT_EQ(k_vad_ops.score(s.get(), pcm.data(), 0, probs + 1), VELORA_OK);
    EXPECT_EQ(k_vad_ops.score(s.get(), pcm.data(), -5, probs + 1), VELORA_OK);
    EXPECT_EQ(probs[1], -1.0f);
    EXPECT_EQ(s->lstm_h, h);
    EXPECT_EQ(s->audio_context, ctx);
}

TEST(SileroScore, AbortAtTheFirstPollWritesNothing) {
    const Model &m = silero_test::tiny_model();
    auto s = silero_test::new_session(m);
    PollCounter counter;
    counter.abort_at = 1;
    s->abort_callback = PollCounter::callback;
    s->abort_user_data = &counter;
    const std::vector<float> pcm = silero_test::audio(m, 300);
    std::vector<float> probs;
    EXPECT_EQ(silero_test::score(*s, pcm, probs), VELORA_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    for (float p : probs)
        ASSERT_EQ(p, -1.0f);
    // At the second poll: the first block is written, the rest is not.
    auto t = silero_test::new_session(m);
    PollCounter second;
    second.abort_at = 2;
    t->abort_callback = PollCounter::callback;
    t->abort_user_data = &second;
    EXPECT_EQ(silero_test::score(*t, pcm, probs), VELORA_ERR_ABORTED);
    EXPECT_GE(probs[255], 0.0f);
    EXPECT_EQ(probs[256], -1.0f);
}

TEST(SileroScore, WindowsCarryContextAndReflect) {
    const Model &m = silero_test::standard_model();
    const auto &hp = m.hparams;
    auto s = silero_test::new_session(m);
    const std::vector<float> pcm = silero_test::audio(m, 2);
    std::vector<float> out(static_cast<size_t>(2) * hp.stft_frames * hp.n_fft);
    velora::silero_vad::build_windows(*s, hp, pcm.data(), 2, out);
    // Frame 0's window: 64 zeros, 512 samples, then the reflection about the last sample.
    auto window_sample = [&](int frame, int i) {
        const int j = std::min(i / hp.hop_length, hp.stft_frames - 1);
        return out[(static_cast<size_t>(frame) * hp.stft_frames + j) * hp.n_fft + (i - j * hp.hop_length)];
    };
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(window_sample(0, i), 0.0f);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(window_sample(0, 64 + i), pcm[i]);
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(window_sample(0, 576 + k), pcm[510 - k]);
    // Frame 1 opens with frame 0's last 64 samples; four STFT frames start at 0, 128, 256, 384.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(window_sample(1, i), pcm[448 + i]);
    EXPECT_EQ(out[(4 + 3) * 256], pcm[512 + 384 - 64]);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(s->audio_context[i], pcm[512 + 448 + i]);
    // A reset puts zeros back.
    k_vad_ops.reset(s.get());
    for (float v : s->audio_context)
        ASSERT_EQ(v, 0.0f);
}

// Scoring a new session that was never reset used to write into empty state buffers; the state is
// now sized (as a reset would) on first use.
TEST(SileroScore, ScoringBeforeAnyResetStartsTheStream) {
    const Model &m = silero_test::tiny_model();
    const std::vector<float> pcm = silero_test::audio(m, 20);
    std::unique_ptr<Session> raw(static_cast<Session *>(k_vad_ops.new_session()));
    raw->model = const_cast<Model *>(&m);
    raw->n_threads = 1;
    EXPECT_TRUE(raw->lstm_h.empty());
    std::vector<float> unreset, reset;
    ASSERT_EQ(silero_test::score(*raw, pcm, unreset), VELORA_OK);
    auto s = silero_test::new_session(m);
    ASSERT_EQ(silero_test::score(*s, pcm, reset), VELORA_OK);
    EXPECT_EQ(unreset, reset);
    // A session without a model is refused.
    std::unique_ptr<velora_vad_session> bare(k_vad_ops.new_session());
    float p = -1.0f;
    EXPECT_EQ(k_vad_ops.score(bare.get(), pcm.data(), 1, &p), VELORA_ERR_INVALID_ARGUMENT);
    k_vad_ops.reset(bare.get());
    EXPECT_EQ(p, -1.0f);
}

TEST(SileroScore, ResetRestartsTheStreamAndScratchReleaseRebuilds) {
    const Model &m = silero_test::tiny_model();
    const std::vector<float> pcm = silero_test::audio(m, 30);
    auto s = silero_test::new_session(m);
    std::vector<float> first, second, third;
    ASSERT_EQ(silero_test::score(*s, pcm, first), VELORA_OK);
    k_vad_ops.reset(s.get());
    s->release_scratch();
    EXPECT_EQ(s->graph, nullptr);
    EXPECT_EQ(s->graph_frames, 0);
    ASSERT_EQ(silero_test::score(*s, pcm, second), VELORA_OK);
    EXPECT_EQ(first, second);
    ASSERT_EQ(silero_test::score(*s, pcm, third), VELORA_OK); // continues: the state differs
    EXPECT_NE(first, third);
}

// Runs `body` in a fresh process whose VELORA_DUMP_DIR is a new scratch directory.
void with_dumps(const std::function<void(const std::string &dir)> &body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
                velora_test::TempDir dir;
                setenv("VELORA_DUMP_DIR", dir.path().c_str(), 1);
                body(dir.path());
            }
            int failures = 0;
            for (int i = 0; i < results.size(); ++i)
                if (results.GetTestPartResult(i).failed()) {
                    ++failures;
                    std::fprintf(stderr, "%s:%d: %s\n", results.GetTestPartResult(i).file_name(),
                                 results.GetTestPartResult(i).line_number(), results.GetTestPartResult(i).summary());
                }
            std::exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<float> read_floats(const std::string &path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

// The trace: written at a reset after 10 frames with its shapes; nothing for a reset without
// frames. Frame 0's magnitudes against torch.stft of the same window
// (tools/reference/silero_vad_primitives.py).
TEST(SileroScore, DumpTraceShapesAndStftAgainstTorch) {
    with_dumps([](const std::string &dir) {
        const Model &m = silero_test::standard_model();
        auto s = silero_test::new_session(m);
        std::ifstream none(dir + "/vad.probs.json");
        EXPECT_FALSE(none.good());
        std::vector<float> pcm = silero_test::audio(m, 10);
        std::copy(k_stft_samples, k_stft_samples + 512, pcm.begin());
        std::vector<float> probs;
        ASSERT_EQ(silero_test::score(*s, pcm, probs), VELORA_OK);
        k_vad_ops.reset(s.get());
        const std::pair<const char *, const char *> shapes[] = {
            {"fe.stft_mag", "[10, 4, 129]"}, {"enc.0.out", "[10, 4, 128]"}, {"enc.1.out", "[10, 2, 64]"},
            {"enc.2.out", "[10, 1, 64]"},    {"enc.3.out", "[10, 1, 128]"}, {"dec.lstm_h", "[10, 128]"},
            {"dec.lstm_c", "[10, 128]"},     {"vad.probs", "[10]"},
        };
        for (const auto &sh : shapes) {
            const std::string json = read_text(dir + "/" + sh.first + ".json");
            EXPECT_NE(json.find(std::string("\"shape\": ") + sh.second), std::string::npos) << sh.first << json;
        }
        EXPECT_EQ(read_floats(dir + "/vad.probs.f32"), probs);
        const std::vector<float> mag = read_floats(dir + "/fe.stft_mag.f32");
        ASSERT_EQ(mag.size(), 10u * 4 * 129);
        // Float product over 256 taps against torch's FFT (observed about 2e-6 relative).
        for (int i = 0; i < k_stft_frames * k_stft_bins; ++i)
            ASSERT_NEAR(mag[i], k_stft_magnitudes[i], 1e-5 + 1e-5 * k_stft_magnitudes[i]) << i;
        // A second reset has nothing to write: the files stay those of the first.
        std::remove((dir + "/vad.probs.json").c_str());
        k_vad_ops.reset(s.get());
        std::ifstream again(dir + "/vad.probs.json");
        EXPECT_FALSE(again.good());
    });
}

} // namespace
