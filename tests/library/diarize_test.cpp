// Speaker segments from per-frame probabilities, and the diarization entries over a scripted diarizer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch.h"
#include "diarize_segments.h"
#include "ggml.h"
#include "model.h"
#include "records.h"
#include "session.h"
#include "support/log_capture.h"

namespace {

using velora::SpeakerSegmentEntry;

// Holds just the three integer fields of an entry, so lists can be compared exactly. Confidence is
// left out because the tests expect it to be NaN, and NaN never equals itself.
struct Seg {
    int64_t start;
    int64_t end;
    int32_t speaker;
};

std::vector<Seg> plain(const std::vector<SpeakerSegmentEntry> &v) {
    std::vector<Seg> out;
    for (const auto &e : v)
        out.push_back({e.start_ms, e.end_ms, e.speaker});
    return out;
}

// Comparing two vectors of Seg with EXPECT_EQ goes through this operator, and PrintTo gives the
// failure message readable values. Both must stay in the namespace of Seg, where
// argument-dependent lookup finds them.
bool operator==(const Seg &a, const Seg &b) { return a.start == b.start && a.end == b.end && a.speaker == b.speaker; }
void PrintTo(const Seg &s, std::ostream *os) { *os << "{" << s.start << ", " << s.end << ", spk " << s.speaker << "}"; }

// Any ordered comparison with NaN is false, so a frame holding it can't pass an activity
// threshold.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

struct SegmentCase {
    const char *name;
    // Laid out frame by frame, one value per speaker: with two speakers, index 5 is frame 2,
    // speaker 2. The speakers in the wanted segments are numbered from 1.
    std::vector<float> probs;
    int32_t n_frames;
    int32_t n_speakers;
    double frame_ms;
    std::vector<Seg> want;
};

void PrintTo(const SegmentCase &c, std::ostream *os) { *os << c.name; }

class ProbsToSegments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(ProbsToSegments, Segments) {
    const SegmentCase &c = GetParam();
    // This entry uses speaker 9, which no case has, so finding it still in front shows that the
    // call neither cleared the vector nor inserted before it.
    std::vector<SpeakerSegmentEntry> out = {{1, 2, 9, 0.0f}}; // appended to
    ASSERT_EQ(velora::probs_to_segments(c.probs, c.n_frames, c.n_speakers, c.frame_ms, out), VELORA_OK);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().speaker, 9);
    // The marker goes before the comparison, since the wanted lists hold only what the call added.
    out.erase(out.begin());
    EXPECT_EQ(plain(out), c.want);
    // A NaN can't be checked with EXPECT_EQ, so confidence gets its own loop.
    for (const auto &e : out)
        EXPECT_TRUE(std::isnan(e.confidence));
}

// A segment runs from its first active frame to the frame after its last one, both times the frame
// length. Frames 3 to 9 active at 80 ms give 3 x 80 = 240 and 10 x 80 = 800. With 12.5 ms frames,
// frames 1 and 2 give 12.5 and 37.5, which become 13 and 38; rounding halves to even would give 12
// for the start.
const SegmentCase k_segment_cases[] = {
    {"open_to_the_last_frame", {0.1f, 0.9f, 0.9f}, 3, 1, 80.0, {{80, 240, 1}}},
    {"exactly_half_closes", {0.9f, 0.5f, 0.9f}, 3, 1, 10.0, {{0, 10, 1}, {20, 30, 1}}},
    {"nan_is_inactive", {0.9f, nan_f, 0.2f}, 3, 1, 10.0, {{0, 10, 1}}},
    {"frames_3_to_10_at_80_ms", {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0}, 11, 1, 80.0, {{240, 800, 1}}},
    {"halves_round_away_from_zero", {0.0f, 0.8f, 0.8f, 0.0f}, 4, 1, 12.5, {{13, 38, 1}}},
    {"overlap_lists_speaker_one_first",
     // frame: spk1 spk2
     {0.0f, 0.9f, 0.9f, 0.9f, 0.9f, 0.0f, 0.0f, 0.0f},
     4,
     2,
     100.0,
     {{100, 300, 1}, {0, 200, 2}}},
    {"grouped_by_speaker_not_sorted_by_start",
     {0.9f, 0.0f, 0.0f, 0.0f, 0.0f, 0.9f, 0.9f, 0.0f},
     4,
     2,
     10.0,
     {{0, 10, 1}, {30, 40, 1}, {20, 30, 2}}},
    {"silent_speaker_gives_nothing", {0.0f, 0.0f, 0.0f, 0.0f}, 2, 2, 40.0, {}},
    {"no_frames", {}, 0, 3, 40.0, {}},
};

// The case name becomes part of the test name, so each name must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ProbsToSegments, ::testing::ValuesIn(k_segment_cases),
                         [](const ::testing::TestParamInfo<SegmentCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(DiarizeSegmentBuilder, PushesInBatchesAndSnapshotsWithoutClosing) {
    velora::DiarizeSegmentBuilder b;
    // Frame 0 is {0.9, 0.0} and frame 1 is {0.9, 0.9}. Both speakers are still talking at the end
    // of the batch, so both segments are open when the snapshot is taken.
    ASSERT_EQ(b.push(std::vector<float>{0.9f, 0.0f, 0.9f, 0.9f}, 2, 2, 40.0), VELORA_OK);
    std::vector<SpeakerSegmentEntry> snap;
    b.snapshot(snap);
    // Open segments are reported as ending at the last frame pushed so far: 2 frames x 40 ms = 80.
    EXPECT_EQ(plain(snap), (std::vector<Seg>{{0, 80, 1}, {40, 80, 2}}));

    // A later push keeps the first push's shape: its own speaker count and frame length are ignored.
    ASSERT_EQ(b.push(std::vector<float>{0.9f, 0.1f, 0.9f, 0.1f}, 2, 5, 1000.0), VELORA_OK);
    snap.clear();
    b.snapshot(snap);
    // Speaker 1 stays active over the batch border and keeps one segment, now 4 x 40 = 160 ms
    // long, which shows that the first snapshot did not close it. Speaker 2 drops to 0.1 in frame
    // 2 and ends at 80.
    EXPECT_EQ(plain(snap), (std::vector<Seg>{{0, 160, 1}, {40, 80, 2}}));
    EXPECT_EQ(b.total_frames(), 4);
    EXPECT_EQ(b.n_speakers(), 2);

    // Closing the open segment must neither move its end nor list it twice, so the snapshot stays
    // the same.
    b.close_open();
    snap.clear();
    b.snapshot(snap);
    EXPECT_EQ(plain(snap), (std::vector<Seg>{{0, 160, 1}, {40, 80, 2}}));
}

struct BadPush {
    const char *name;
    // Kept apart from the two counts so that a case can claim a shape its buffer doesn't match.
    size_t n_values;
    int32_t n_frames;
    int32_t n_speakers;
    double frame_ms;
};

void PrintTo(const BadPush &c, std::ostream *os) { *os << c.name; }

class BuilderRefuses : public ::testing::TestWithParam<BadPush> {};

TEST_P(BuilderRefuses, WithoutReadingOrChangingState) {
    const BadPush &c = GetParam();
    velora_test::LogCapture log;
    // Every value is well above one half, so a shape that was wrongly accepted would tend to show
    // up as segments in the output.
    std::vector<float> probs(c.n_values, 0.9f);
    std::vector<SpeakerSegmentEntry> out;
    EXPECT_EQ(velora::probs_to_segments(probs, c.n_frames, c.n_speakers, c.frame_ms, out), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(out.empty());
    // A refusal logs exactly one error, so neither a silent return nor a second report further up
    // passes.
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 1u);
}

// Each row breaks one rule. The first has 5 values where 3 x 2 = 6 are needed. With -1 frames the
// product is -2, which 4 values would satisfy in a signed size comparison, so the sign needs its
// own check. The frame length rows have exactly the 2 x 2 = 4 values needed, leaving the length as
// the sole reason to refuse.
const BadPush k_bad_pushes[] = {
    {"buffer_shorter_than_frames_times_speakers", 5, 3, 2, 40.0},
    {"empty_buffer", 0, 1, 1, 40.0},
    {"negative_frames", 4, -1, 2, 40.0},
    {"negative_speakers", 4, 2, -2, 40.0},
    {"non_finite_frame_length", 4, 2, 2, std::numeric_limits<double>::infinity()},
    {"negative_frame_length", 4, 2, 2, -80.0},
};

INSTANTIATE_TEST_SUITE_P(Shapes, BuilderRefuses, ::testing::ValuesIn(k_bad_pushes),
                         [](const ::testing::TestParamInfo<BadPush> &info) { return std::string(info.param.name); });

TEST(DiarizeSegmentBuilder, LaterPushIsCheckedAgainstTheStoredSpeakerCount) {
    velora::DiarizeSegmentBuilder b;
    ASSERT_EQ(b.push(std::vector<float>{0.9f, 0.9f, 0.9f}, 1, 3, 40.0), VELORA_OK);
    velora_test::LogCapture log;
    // Two frames of the stored three speakers need six values; a push claiming one speaker holds two.
    EXPECT_EQ(b.push(std::vector<float>{0.1f, 0.1f}, 2, 1, 40.0), VELORA_ERR_INVALID_ARGUMENT);
    // The refused push must not advance the frame count or end the three open segments, although
    // its 0.1 values would be inactive.
    EXPECT_EQ(b.total_frames(), 1);
    std::vector<SpeakerSegmentEntry> snap;
    b.snapshot(snap);
    EXPECT_EQ(plain(snap), (std::vector<Seg>{{0, 40, 1}, {0, 40, 2}, {0, 40, 3}}));
}

// ---- diarization entries ------------------------------------------------------------------------

struct DiarScript {
    // An empty function means the default behaviour in k_ops, so a test scripts only the step it
    // cares about.
    std::function<velora_status(velora_diarize_session *, const float *, int, velora::DiarizeProbs &)> run;
    std::function<velora_status(const velora_diarize_params *)> run_validate;
    std::function<velora_diarize_session *()> new_session;
    int run_calls = 0;
    int run_validate_calls = 0;
    int stream_reset_calls = 0;
};

// The lambdas in k_ops capture nothing, so they reach the current test's script through this one
// shared object. It outlives each test, which is why SetUp replaces it.
DiarScript &diar() {
    static DiarScript s;
    return s;
}

// Counts how often an entry tells the session that its scratch memory was released; tests expect
// one call per run that reached the family and none for refused input.
struct CountingDiarizeSession : velora_diarize_session {
    void on_scratch_released() override { ++released; }
    int released = 0;
};

// The entries are matched to the fields of DiarizeOps by position, so reordering those fields
// means reordering this list.
const velora::DiarizeOps k_ops = {
    [](const velora_model *) { return 2; },
    []() -> velora_diarize_session * { return diar().new_session ? diar().new_session() : new CountingDiarizeSession; },
    [](const velora_diarize_params *p) {
        // Counted before the script is called, so a validation that refuses is counted too.
        ++diar().run_validate_calls;
        return diar().run_validate ? diar().run_validate(p) : VELORA_OK;
    },
    [](velora_diarize_session *s, const float *pcm, int n, const velora_diarize_params *, velora::DiarizeProbs &out) {
        // Without a script the output is left as it was passed in and the status is OK.
        ++diar().run_calls;
        return diar().run ? diar().run(s, pcm, n, out) : VELORA_OK;
    },
    nullptr,
    nullptr,
    nullptr,
    [](velora_diarize_session *) { ++diar().stream_reset_calls; },
};

bool accepts_sfdr(const velora_model *, velora_ext_slot slot, uint32_t kind) {
    return slot == VELORA_EXT_SLOT_DIARIZE && kind == velora::ext_kind("SFDR");
}

// The rows are {0.9, 0.0}, {0.9, 0.9} and {0.0, 0.9}. Speaker 1 is active in frames 0 and 1,
// giving 0 to 160 ms, and speaker 2 in frames 1 and 2, giving 80 to 240 ms.
velora_status two_speaker_probs(velora_diarize_session *, const float *, int, velora::DiarizeProbs &out) {
    out.probs = {0.9f, 0.0f, 0.9f, 0.9f, 0.0f, 0.9f};
    out.n_frames = 3;
    out.n_speakers = 2;
    out.frame_ms = 80.0;
    return VELORA_OK;
}

class Diarize : public ::testing::Test {
  public:
    // Replacing the script drops callbacks that captured locals of an earlier test by reference,
    // and sets the counters back to zero.
    void SetUp() override {
        diar() = DiarScript{};
        arch.name = "scripted_diar";
        arch.accepts_ext_kind = accepts_sfdr;
        arch.diarize_ops = &ops;
        model.arch = &arch;
        model.roles = VELORA_ROLE_DIARIZE;
    }
    // Also runs with a null session, in tests that never open one.
    void TearDown() override { velora_diarize_session_free(session); }

    // The cast holds only while new_session is unscripted, because the default creates a
    // CountingDiarizeSession. EXPECT records a failed init but does not stop the test.
    CountingDiarizeSession *open() {
        EXPECT_EQ(velora_diarize_session_init(&model, nullptr, &session), VELORA_OK);
        return static_cast<CountingDiarizeSession *>(session);
    }

    // A copy for each test, so that setting an entry to null, as one test does, leaves k_ops
    // intact.
    velora::DiarizeOps ops = k_ops;
    velora::Arch arch{};
    velora_model model;
    velora_diarize_session *session = nullptr;
    std::vector<float> pcm = std::vector<float>(1600, 0.0f);
};

TEST_F(Diarize, SessionInitChecks) {
    velora_test::LogCapture log;
    EXPECT_EQ(velora_diarize_session_init(&model, nullptr, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    // Starts as a non-null pointer that is never dereferenced, so finding null afterwards proves
    // that the failed init wrote to it.
    velora_diarize_session *out = reinterpret_cast<velora_diarize_session *>(&model);
    EXPECT_EQ(velora_diarize_session_init(nullptr, nullptr, &out), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);

    // The role and the operations table are each needed. Both are tested alone and then restored,
    // since one left broken would hide the result of the next check.
    model.roles = VELORA_ROLE_ASR;
    EXPECT_EQ(velora_diarize_session_init(&model, nullptr, &out), VELORA_ERR_ROLE_UNSUPPORTED);
    model.roles = VELORA_ROLE_DIARIZE;
    arch.diarize_ops = nullptr;
    EXPECT_EQ(velora_diarize_session_init(&model, nullptr, &out), VELORA_ERR_ROLE_UNSUPPORTED);
    arch.diarize_ops = &ops;

    model.metadata_only = true;
    EXPECT_EQ(velora_diarize_session_init(&model, nullptr, &out), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "velora_diarize_session_init: the model was loaded with metadata_only (no "
                                          "weights); load it again without it to run"));
    model.metadata_only = false;

    velora_diarize_session_params p;
    velora_diarize_session_params_init(&p);
    // Size 11 is refused, while 12 gets past the size check, so the next status comes from the
    // negative thread count.
    p.struct_size = 11;
    EXPECT_EQ(velora_diarize_session_init(&model, &p, &out), VELORA_ERR_STRUCT_SIZE);
    p.struct_size = 12;
    p.n_threads = -1;
    EXPECT_EQ(velora_diarize_session_init(&model, &p, &out), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);

    p.n_threads = 3;
    // Stored in the fixture's member rather than in the local, so that TearDown frees it.
    ASSERT_EQ(velora_diarize_session_init(&model, &p, &session), VELORA_OK);
    EXPECT_EQ(session->model, &model);
    EXPECT_EQ(session->n_threads, 3);
}

TEST_F(Diarize, SessionInitContainsFamilyFailures) {
    velora_test::LogCapture log;
    velora_diarize_session *out = nullptr;
    // The exception must be turned into a status inside the init call and not reach the caller.
    diar().new_session = []() -> velora_diarize_session * { throw std::bad_alloc(); };
    EXPECT_EQ(velora_diarize_session_init(&model, nullptr, &out), VELORA_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "velora_diarize_session_init: out of memory"));
    EXPECT_EQ(out, nullptr);
    // A factory that returns null is a backend error, while a missing factory, tested next, counts
    // as not implemented.
    diar().new_session = []() -> velora_diarize_session * { return nullptr; };
    EXPECT_EQ(velora_diarize_session_init(&model, nullptr, &out), VELORA_ERR_BACKEND);
    ops.new_session = nullptr;
    EXPECT_EQ(velora_diarize_session_init(&model, nullptr, &out), VELORA_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Diarize, RunBuildsSegmentsAndResetsTheSession) {
    CountingDiarizeSession *s = open();
    // Leftovers of an earlier stream and run. The script below checks that they are gone by the
    // time the family code starts, not just after the run.
    s->stream_active = true;
    s->stream_rows.resize(3);
    s->stream_samples_in = 99;
    s->decode_us = 7;
    s->segments.push_back({1, 2, 1, 0.0f});
    diar().run = [](velora_diarize_session *ds, const float *p, int n, velora::DiarizeProbs &out) {
        EXPECT_FALSE(ds->stream_active);
        EXPECT_TRUE(ds->stream_rows.empty());
        EXPECT_TRUE(ds->segments.empty());
        EXPECT_EQ(ds->stream_samples_in, 0);
        EXPECT_EQ(ds->decode_us, 0);
        // The script leaves a ggml context behind in the session. The entry has to free it and
        // clear the pointer, which is checked after the run.
        ds->graph_ctx = ggml_init({4096, nullptr, true});
        return two_speaker_probs(ds, p, n, out);
    };
    ASSERT_EQ(velora_diarize_run(s, pcm.data(), 1599, nullptr), VELORA_OK);
    EXPECT_EQ(diar().stream_reset_calls, 1);
    EXPECT_EQ(diar().run_validate_calls, 0); // never without an extension record
    // Whole milliseconds, rounded down: at 16 samples per millisecond, 1599 samples are 99.9 ms
    // and give 99. The single sample of the second run gives 0.
    EXPECT_EQ(s->audio_ms, 99);
    EXPECT_EQ(s->released, 1);
    EXPECT_EQ(s->graph_ctx, nullptr);
    ASSERT_EQ(velora_diarize_n_segments(s), 2);

    velora_speaker_segment seg;
    velora_speaker_segment_init(&seg);
    // Index 1 is speaker 2, since the list is grouped by speaker; its frames 1 and 2 give 1 x 80
    // to 3 x 80.
    ASSERT_EQ(velora_diarize_get_segment(s, 1, &seg), VELORA_OK);
    EXPECT_EQ(seg.start_ms, 80);
    EXPECT_EQ(seg.end_ms, 240);
    EXPECT_EQ(seg.speaker, 2);
    EXPECT_TRUE(std::isnan(seg.confidence));

    // A second run on a session without an active stream does not reset the family's stream.
    ASSERT_EQ(velora_diarize_run(s, pcm.data(), 1, nullptr), VELORA_OK);
    EXPECT_EQ(diar().stream_reset_calls, 1);
    EXPECT_EQ(s->audio_ms, 0);
}

TEST_F(Diarize, RunInputChecks) {
    CountingDiarizeSession *s = open();
    std::vector<float> bad = pcm;
    // One NaN inside an otherwise valid buffer is enough to refuse the run.
    bad[100] = nan_f;
    velora_diarize_params p;
    velora_diarize_params_init(&p);
    EXPECT_EQ(velora_diarize_run(nullptr, pcm.data(), 16, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_diarize_run(s, nullptr, 16, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_diarize_run(s, pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_diarize_run(s, bad.data(), 1600, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    p.struct_size = 15;
    EXPECT_EQ(velora_diarize_run(s, pcm.data(), 1600, &p), VELORA_ERR_STRUCT_SIZE);
    // All of these calls are refused before the family code, and so before there is any scratch to
    // release.
    EXPECT_EQ(diar().run_calls, 0);
    EXPECT_EQ(s->released, 0);
}

TEST_F(Diarize, ExtensionOfTheWrongKindIsRefusedBeforeAnyStateChanges) {
    CountingDiarizeSession *s = open();
    // Every field set here gets a value that a normal run would clear or replace, so the checks at
    // the end can tell whether the refused calls touched the session.
    s->segments.push_back({0, 40, 1, nan_f});
    s->audio_ms = 500;
    s->stream_active = true;
    s->stream_rows.resize(2);
    s->encode_us = 3;

    velora_nemotron3_diar_diarize_ext wrong;
    velora_nemotron3_diar_diarize_ext_init(&wrong);
    velora_diarize_params p;
    velora_diarize_params_init(&p);
    p.ext = &wrong;
    EXPECT_EQ(velora_diarize_run(s, pcm.data(), 1600, &p), VELORA_ERR_INVALID_ARGUMENT);
    // The kind is still the wrong one, so getting the size status here shows that the size is
    // checked before the kind.
    wrong.struct_size = 8;
    EXPECT_EQ(velora_diarize_run(s, pcm.data(), 1600, &p), VELORA_ERR_STRUCT_SIZE);

    EXPECT_EQ(diar().run_validate_calls, 0);
    EXPECT_EQ(diar().run_calls, 0);
    EXPECT_EQ(diar().stream_reset_calls, 0);
    EXPECT_EQ(s->segments.size(), 1u);
    EXPECT_EQ(s->audio_ms, 500);
    EXPECT_TRUE(s->stream_active);
    EXPECT_EQ(s->stream_rows.size(), 2u);
    EXPECT_EQ(s->encode_us, 3);
    EXPECT_EQ(s->released, 0);
}

TEST_F(Diarize, AcceptedExtensionGoesThroughTheFamilyValidation) {
    CountingDiarizeSession *s = open();
    velora_sortformer_diarize_ext ext;
    velora_sortformer_diarize_ext_init(&ext);
    velora_diarize_params p;
    velora_diarize_params_init(&p);
    p.ext = &ext;
    const velora_diarize_params *seen = nullptr;
    // The status depends on the ext pointer, so the expected error appears only if the caller's
    // own extension record reaches the validation. It stops the run before the family's run step.
    diar().run_validate = [&](const velora_diarize_params *q) {
        seen = q;
        return q->ext == &ext ? VELORA_ERR_UNSUPPORTED_VARIANT : VELORA_OK;
    };
    EXPECT_EQ(velora_diarize_run(s, pcm.data(), 1600, &p), VELORA_ERR_UNSUPPORTED_VARIANT);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(diar().run_calls, 0);
    diar().run_validate = nullptr;
    EXPECT_EQ(velora_diarize_run(s, pcm.data(), 1600, &p), VELORA_OK);
    EXPECT_EQ(diar().run_calls, 1);
}

struct RunExit {
    const char *name;
    std::function<velora_status(velora_diarize_session *, const float *, int, velora::DiarizeProbs &)> run;
    velora_status expected;
    // Text that must appear in the log, or null when the case expects no particular line.
    const char *line;
};

void PrintTo(const RunExit &c, std::ostream *os) { *os << c.name; }

class DiarizeRunExit : public Diarize, public ::testing::WithParamInterface<RunExit> {};

TEST_P(DiarizeRunExit, LeavesNoSegmentsAndReleasesScratch) {
    const RunExit &c = GetParam();
    CountingDiarizeSession *s = open();
    // Gives the session an old segment, so a count of zero means that the failed run removed it.
    s->segments.push_back({0, 40, 1, nan_f});
    // Every case allocates a graph context before its own exit, so the cleanup is tested on each
    // path, thrown exceptions included.
    diar().run = [&](velora_diarize_session *ds, const float *p, int n, velora::DiarizeProbs &out) {
        ds->graph_ctx = ggml_init({4096, nullptr, true});
        return c.run(ds, p, n, out);
    };
    velora_test::LogCapture log;
    EXPECT_EQ(velora_diarize_run(s, pcm.data(), 1600, nullptr), c.expected);
    EXPECT_EQ(velora_diarize_n_segments(s), 0);
    EXPECT_EQ(s->audio_ms, 0);
    EXPECT_EQ(s->released, 1);
    EXPECT_EQ(s->graph_ctx, nullptr);
    if (c.line != nullptr) {
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

const RunExit k_run_exits[] = {
    {"family_status",
     [](velora_diarize_session *, const float *, int, velora::DiarizeProbs &) { return VELORA_ERR_AUDIO_TOO_SHORT; },
     VELORA_ERR_AUDIO_TOO_SHORT, nullptr},
    {"abort_mid_run",
     [](velora_diarize_session *ds, const float *p, int n, velora::DiarizeProbs &out) {
         // Valid probabilities are already in place when the abort is seen, so the entry must
         // discard them and not build segments from a partial result.
         two_speaker_probs(ds, p, n, out); // probabilities of a first chunk
         ds->abort_callback = [](void *) { return true; };
         return ds->abort_requested() ? VELORA_ERR_ABORTED : VELORA_OK;
     },
     VELORA_ERR_ABORTED, nullptr},
    {"probabilities_shorter_than_frames_times_speakers",
     [](velora_diarize_session *, const float *, int, velora::DiarizeProbs &out) {
         out.probs.assign(5, 0.9f);
         out.n_frames = 3;
         out.n_speakers = 2;
         out.frame_ms = 80.0;
         return VELORA_OK;
     },
     VELORA_ERR_INVALID_ARGUMENT, "probability buffer holds 5 values, 3 frames x 2 speakers need 6"},
    {"out_of_memory",
     [](velora_diarize_session *, const float *, int, velora::DiarizeProbs &) -> velora_status {
         throw std::bad_alloc();
     },
     VELORA_ERR_OUT_OF_MEMORY, "velora_diarize_run: out of memory"},
    {"exception",
     [](velora_diarize_session *, const float *, int, velora::DiarizeProbs &) -> velora_status {
         throw std::runtime_error("encoder failed");
     },
     VELORA_ERR_BACKEND, "velora_diarize_run: caught backend exception: encoder failed"},
};

INSTANTIATE_TEST_SUITE_P(Paths, DiarizeRunExit, ::testing::ValuesIn(k_run_exits),
                         [](const ::testing::TestParamInfo<RunExit> &info) { return std::string(info.param.name); });

TEST_F(Diarize, AbortCallbackIsStoredAndOneAbortDoesNotStick) {
    CountingDiarizeSession *s = open();
    bool answer = true;
    // The callback reads the answer through the user pointer, so changing the local variable later
    // changes the next run without registering again.
    velora_diarize_set_abort_callback(
        s, [](void *u) { return *static_cast<bool *>(u); }, &answer);
    // A null session is ignored; the callback set on the real session still works in the run
    // below.
    velora_diarize_set_abort_callback(nullptr, nullptr, nullptr);
    diar().run = [](velora_diarize_session *ds, const float *p, int n, velora::DiarizeProbs &out) {
        if (ds->abort_requested()) return VELORA_ERR_ABORTED;
        return two_speaker_probs(ds, p, n, out);
    };
    EXPECT_EQ(velora_diarize_run(s, pcm.data(), 1600, nullptr), VELORA_ERR_ABORTED);
    // The flag is still set after the aborted run, so the next run succeeds only if the old abort
    // does not carry over.
    EXPECT_TRUE(s->aborted);
    answer = false;
    EXPECT_EQ(velora_diarize_run(s, pcm.data(), 1600, nullptr), VELORA_OK);
    EXPECT_EQ(velora_diarize_n_segments(s), 2);
}

TEST_F(Diarize, SegmentAccessor) {
    EXPECT_EQ(velora_diarize_n_segments(nullptr), 0);
    CountingDiarizeSession *s = open();
    diar().run = two_speaker_probs;
    ASSERT_EQ(velora_diarize_run(s, pcm.data(), 1600, nullptr), VELORA_OK);

    velora_speaker_segment seg;
    EXPECT_EQ(velora_diarize_get_segment(s, 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    velora_speaker_segment_init(&seg);
    // One size too small is refused before anything is written, which the marker value 77 shows.
    seg.struct_size = 31;
    seg.speaker = 77;
    EXPECT_EQ(velora_diarize_get_segment(s, 0, &seg), VELORA_ERR_STRUCT_SIZE);
    EXPECT_EQ(seg.speaker, 77);

    // The run left two segments, so -1 and 2 lie just outside the valid indexes 0 and 1. They are
    // not errors: the call returns OK and a zeroed record.
    for (int32_t index : {-1, 2}) {
        velora_speaker_segment_init(&seg);
        seg.start_ms = seg.end_ms = 5;
        seg.speaker = 5;
        seg.confidence = 5.0f;
        ASSERT_EQ(velora_diarize_get_segment(s, index, &seg), VELORA_OK);
        // The zeroing must spare the size field, or the record could not be passed to another
        // call.
        EXPECT_EQ(seg.struct_size, sizeof seg);
        EXPECT_EQ(seg.start_ms + seg.end_ms + seg.speaker, 0);
        // Zero here, unlike the NaN that a real segment carries.
        EXPECT_EQ(seg.confidence, 0.0f);
    }
    velora_speaker_segment_init(&seg);
    // A null session is treated like an index out of range, and not like the null output pointer
    // above.
    ASSERT_EQ(velora_diarize_get_segment(nullptr, 0, &seg), VELORA_OK);
    EXPECT_EQ(seg.speaker, 0);
    ASSERT_EQ(velora_diarize_get_segment(s, 0, &seg), VELORA_OK);
    EXPECT_EQ(seg.start_ms, 0);
    EXPECT_EQ(seg.end_ms, 160);
    EXPECT_EQ(seg.speaker, 1);
}

} // namespace
