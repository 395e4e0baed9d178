// Parakeet long-form segmentation: speech regions and pauses, the segmenter's cut choices on scripted
// VAD answers, its guards against settings that cannot cut, and whole long-form runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/longform.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using parakeet_test::Library;
using parakeet_test::noise;
using velora::parakeet::ParakeetSession;
using velora_test::LogCapture;
using velora_test::ParakeetFixture;
using velora_test::ParakeetProfile;
namespace lf = velora::parakeet::longform;

// 1000 samples a second, so that sample counts read as milliseconds: segments of 2 to 10 s, pauses
// of 0.5 s, scan blocks of 20 s, a tail of 500 samples.
lf::Params test_params() {
    lf::Params p;
    p.sample_rate = 1000;
    p.max_segment_s = 10.0;
    p.min_segment_s = 2.0;
    p.min_pause_s = 0.5;
    p.scan_block_s = 20.0;
    return p;
}

// A scan that answers from a fixed list of speech regions in recording seconds.
struct ScriptedScan {
    lf::Spans speech;
    std::vector<std::pair<int64_t, int64_t>> blocks;
    velora_status operator()(int64_t start, int64_t length, lf::Spans &out) {
        blocks.emplace_back(start, length);
        const double a = start / 1000.0, b = (start + length) / 1000.0;
        for (const lf::Span &r : speech)
            if (r.second > a && r.first < b) out.emplace_back(std::max(r.first, a) - a, std::min(r.second, b) - a);
        return VELORA_OK;
    }
};

std::vector<std::pair<int64_t, int64_t>> segments_of(int64_t n, const lf::Spans &speech, lf::Params p = test_params(),
                                                     ScriptedScan *used = nullptr) {
    ScriptedScan scan{speech, {}};
    std::vector<lf::Segment> out;
    EXPECT_EQ(lf::pause_segments(n, p, std::ref(scan), out), VELORA_OK);
    if (used != nullptr) *used = scan;
    std::vector<std::pair<int64_t, int64_t>> v;
    for (const lf::Segment &s : out)
        v.emplace_back(s.start, s.length);
    return v;
}

using Segs = std::vector<std::pair<int64_t, int64_t>>;

TEST(ParakeetLongform, SpeechRegionsMergeBeforeShortOnesAreDropped) {
    lf::Params p; // 80 ms frames, gaps under 0.1 s merge, regions under 0.1 s go
    const float probs[] = {0.9f, 0.1f, 0.5f, 0.1f, 0.1f, 0.1f, 0.7f};
    const lf::Spans r = lf::speech_regions(probs, 7, p);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(r[0].first, 0.0);
    EXPECT_DOUBLE_EQ(r[0].second, 3 * 0.08);
    // Pauses in time order, at least min_pause_s long, the open end included.
    const lf::Spans pauses = lf::pauses_from_speech({{2.0, 3.0}, {0.5, 1.0}}, 3.3, p);
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_EQ(pauses[0], lf::Span(0.0, 0.5));
    EXPECT_EQ(pauses[1], lf::Span(1.0, 2.0));
    EXPECT_EQ(pauses[2], lf::Span(3.0, 3.3));
    EXPECT_TRUE(lf::pauses_from_speech({{0.0, 3.0}}, 3.1, p).empty());
    // A stored 0.1 is exactly 0.1.
    EXPECT_EQ(lf::widen_setting(0.1f), 0.1);
    EXPECT_NE(static_cast<double>(0.1f), 0.1);
}

TEST(ParakeetLongform, OneShotLimitIsTheMaximumSegment) {
    lf::Params p;
    p.max_segment_s = 30.0;
    EXPECT_TRUE(lf::fits_one_segment(480000, p));
    EXPECT_FALSE(lf::fits_one_segment(480001, p));
    ScriptedScan used;
    EXPECT_EQ(segments_of(10000, {{0.0, 10.0}}, test_params(), &used), (Segs{{0, 10000}}));
    EXPECT_TRUE(used.blocks.empty()); // no scan for a clip that fits
    EXPECT_TRUE(segments_of(0, {}).empty());
}

TEST(ParakeetLongform, CutChoices) {
    struct Case {
        const char *name;
        int64_t n;
        lf::Spans speech;
        Segs expected;
    };
    const Case cases[] = {
        // Continuous speech is cut hard at the maximum every time; blocks of 20000 and 15000.
        {"hard cuts", 35000, {{0.0, 35.0}}, {{0, 10000}, {10000, 10000}, {20000, 10000}, {30000, 5000}}},
        // Two pauses qualify: the later one gives the longest segment.
        {"later pause", 12000, {{0.0, 3.0}, {3.6, 7.0}, {7.8, 12.0}}, {{0, 7400}, {7400, 4600}}},
        // A pause straddling the minimum is no first choice, but wins by its midpoint.
        {"straddling pause", 12000, {{0.0, 1.8}, {2.6, 12.0}}, {{0, 2200}, {2200, 9800}}},
        // Silence throughout: no segment.
        {"silence", 25000, {}, {}},
        // Leading silence longer than a segment is skipped; the speech-free remainder is dropped.
        {"leading silence", 20000, {{12.0, 18.0}}, {{9000, 10000}}},
        // A remainder under 320 samples is dropped even with speech.
        {"short remainder", 10300, {{0.0, 10.3}}, {{0, 10000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(segments_of(c.n, c.speech), c.expected);
    }
    ScriptedScan used;
    segments_of(35000, {{0.0, 35.0}}, test_params(), &used);
    EXPECT_EQ(used.blocks, (Segs{{0, 20000}, {20000, 15000}}));
    // The last block never falls below the 500-sample tail.
    segments_of(20300, {{0.0, 20.3}}, test_params(), &used);
    EXPECT_EQ(used.blocks, (Segs{{0, 19800}, {19800, 500}}));
}

// Settings that would cut or scan no samples still end: every cut and block is one sample or more.
TEST(ParakeetLongform, DegenerateSettingsStillEnd) {
    lf::Params p = test_params();
    p.max_segment_s = 0.0;
    p.min_segment_s = -1.0;
    p.scan_block_s = 0.0;
    p.min_pause_s = 0.0;
    ScriptedScan used;
    const Segs segs = segments_of(6, {{0.0, 0.006}}, p, &used);
    EXPECT_EQ(used.blocks.size(), 6u);
    int64_t covered = 0;
    for (const auto &s : segs) {
        EXPECT_GE(s.second, 1);
        covered += s.second;
    }
    EXPECT_LE(covered, 6);
}

// The segmenter's settings are refused at load when a segment could not hold one analysed block
// (320 samples) or a scan block would not be longer than the 0.5 s tail.
TEST(ParakeetLongform, SettingsThatCannotCutAreRefusedAtLoad) {
    struct Case {
        float max_s, min_s, scan_s;
        velora_status status;
    };
    const Case cases[] = {
        {0.01f, 0.0f, 1.0f, VELORA_ERR_GGUF_LOAD}, // 160 samples a segment
        {0.02f, 0.0f, 1.0f, VELORA_OK},            // 320
        {0.4f, 0.1f, 0.5f, VELORA_ERR_GGUF_LOAD},  // a block of 8000 samples, the tail's size
        {0.4f, 0.1f, 0.5001f, VELORA_OK},          // 8002
        {30.0f, 1.0f, 120.0f, VELORA_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max_s);
        ParakeetProfile p = ParakeetProfile::compact();
        p.vad_hidden = 8;
        p.segmenter_max_segment_seconds = c.max_s;
        p.segmenter_min_segment_seconds = c.min_s;
        p.segmenter_scan_block_seconds = c.scan_s;
        LogCapture log;
        parakeet_test::ModelPtr m;
        EXPECT_EQ(parakeet_test::load_fixture(ParakeetFixture(p), {}, m, true), c.status);
        if (c.status != VELORA_OK) {
            EXPECT_TRUE(log.contains("parakeet: segmenter settings cannot cut"));
        }
    }
}

// A VAD head whose output is a constant: speech everywhere or nowhere.
ParakeetFixture::Options constant_vad(float logit) {
    ParakeetFixture::Options o;
    o.values["vad.out.weight"] = std::vector<float>(8, 0.0f);
    o.values["vad.out.bias"] = {logit};
    return o;
}

TEST(ParakeetLongform, SilentRecordingGivesAnInvalidResult) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::vad_head(), 3), constant_vad(-50.0f)), VELORA_OK);
    ASSERT_EQ(lib.run(noise(2.5)), VELORA_OK);
    const auto &s = *static_cast<ParakeetSession *>(lib.session);
    EXPECT_FALSE(s.result.result_valid);
    EXPECT_TRUE(s.result.tokens.empty());
    EXPECT_STREQ(velora_full_text(lib.session), "");
}

// Speech everywhere, but a decoder that writes only blanks: every cut decodes to nothing, and the
// long-form result is empty and not valid, as a one-shot run leaves such a clip.
TEST(ParakeetLongform, CutsThatAllDecodeToNothingGiveAnInvalidResult) {
    ParakeetProfile p = ParakeetProfile::vad_head();
    p.head = "rnnt";
    const ParakeetFixture fx(p, 3);
    ParakeetFixture::Options o = constant_vad(50.0f);
    const int v = fx.vocab();
    o.values["joint.out.weight"] = std::vector<float>(static_cast<size_t>(p.joint_hidden) * v, 0.0f);
    std::vector<float> blank(static_cast<size_t>(v), 0.0f);
    blank.back() = 10.0f;
    o.values["joint.out.bias"] = blank;
    Library lib;
    ASSERT_EQ(lib.open(fx, o), VELORA_OK);
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.timestamps = VELORA_TIMESTAMPS_WORD;
    const std::vector<float> pcm = noise(2.5, 21);
    ASSERT_EQ(lib.run(pcm, &rp), VELORA_OK);
    const auto &s = *static_cast<ParakeetSession *>(lib.session);
    EXPECT_FALSE(s.result.result_valid);
    EXPECT_TRUE(s.result.segments.empty());
    EXPECT_STREQ(velora_full_text(lib.session), "");
    EXPECT_EQ(velora_n_segments(lib.session), 0);
    // One cut on its own.
    ASSERT_EQ(lib.run(std::vector<float>(pcm.begin(), pcm.begin() + 16000), &rp), VELORA_OK);
    EXPECT_FALSE(s.result.result_valid);
}

// Speech everywhere: 2.5 s are cut hard at 1 s and 2 s, every piece runs one shot, and the merged
// times are recording times clamped to their segment.
TEST(ParakeetLongform, MergedResultInRecordingTime) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::vad_head(), 3), constant_vad(50.0f)), VELORA_OK);
    const std::vector<float> pcm = noise(2.5, 21);
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.timestamps = VELORA_TIMESTAMPS_TOKEN;
    ASSERT_EQ(lib.run(pcm, &rp), VELORA_OK);
    const auto &s = *static_cast<ParakeetSession *>(lib.session);
    ASSERT_TRUE(s.result.result_valid);
    ASSERT_FALSE(s.result.tokens.empty()) << "the fixture emits no token";
    EXPECT_EQ(s.result.timestamp_kind, VELORA_TIMESTAMPS_TOKEN);
    // Each piece on its own, shifted by its start.
    const int64_t starts[3] = {0, 16000, 32000}, lengths[3] = {16000, 16000, 8000};
    Library single;
    ASSERT_EQ(single.open(ParakeetFixture(ParakeetProfile::vad_head(), 3), constant_vad(50.0f)), VELORA_OK);
    size_t token = 0;
    int segment = 0;
    std::string text;
    for (int i = 0; i < 3; ++i) {
        const std::vector<float> piece(pcm.begin() + starts[i], pcm.begin() + starts[i] + lengths[i]);
        ASSERT_EQ(single.run(piece, &rp), VELORA_OK);
        const auto &one = *static_cast<ParakeetSession *>(single.session);
        const int64_t o = starts[i] / 16, e = (starts[i] + lengths[i]) / 16;
        for (const auto &t : one.result.tokens) {
            ASSERT_LT(token, s.result.tokens.size());
            const auto &merged = s.result.tokens[token++];
            EXPECT_EQ(merged.id, t.id);
            EXPECT_EQ(merged.t0_ms, std::min(e, o + t.t0_ms));
            EXPECT_EQ(merged.t1_ms, std::min(e, o + t.t1_ms));
            EXPECT_LE(merged.t1_ms, e);
            EXPECT_EQ(merged.segment, segment);
        }
        if (!one.result.segments.empty()) ++segment;
        if (!one.result.full_text.empty()) text += (text.empty() ? "" : " ") + one.result.full_text;
    }
    EXPECT_EQ(token, s.result.tokens.size());
    EXPECT_EQ(static_cast<int>(s.result.segments.size()), segment);
    EXPECT_EQ(s.result.full_text, text);
    // Word level drops the tokens.
    rp.timestamps = VELORA_TIMESTAMPS_WORD;
    ASSERT_EQ(lib.run(pcm, &rp), VELORA_OK);
    EXPECT_TRUE(s.result.tokens.empty());
    EXPECT_EQ(s.result.timestamp_kind, VELORA_TIMESTAMPS_WORD);
    for (const auto &w : s.result.words)
        EXPECT_EQ(w.n_tokens, 0);
}

} // namespace
