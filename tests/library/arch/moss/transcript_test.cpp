// The moss answer into a result: time markers (rounding, overlong digit runs as text), speaker turns
// into segments and speaker spans, the times filled in, and what the run's options keep.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/moss/transcript.h"

namespace {

namespace mo = velora::moss;
using Segment = velora_session::SegmentEntry;

// try_time reads one bracketed number of seconds at a given offset and reports milliseconds plus
// the position after the bracket.
TEST(MossTranscript, TimeMarkers) {
    struct Case {
        const char *text;
        bool ok;
        int64_t ms;
    };
    // Digits are required on both sides of the point and the bracket must close, otherwise the
    // text is no marker. Rounding can carry into the seconds, as 2.99951 becomes 3000. The largest
    // accepted value is 9223372036854775 s, since one second more would pass 9223372036854775807
    // ms. A long fraction is harmless, a long integer part is not.
    const std::vector<Case> cases = {
        {"[1.5]", true, 1500},
        {"[7]", true, 7000},
        {"[0.48]", true, 480},
        {"[12.3456]", true, 12346}, // the fourth fraction digit rounds
        {"[12.3454]", true, 12345},
        {"[2.99951]", true, 3000},
        {"[1.]", false, 0},
        {"[.5]", false, 0},
        {"[1.5", false, 0},
        {"[1x]", false, 0},
        {"[", false, 0},
        {"1.5]", false, 0},
        {"[9223372036854775]", true, 9223372036854775000},
        {"[9223372036854776]", false, 0},        // past the 64-bit range in ms
        {"[99999999999999999999999]", false, 0}, // an overlong run is text
        {"[1.00000000000000000000000009]", true, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t ms = -1;
        size_t end = 0;
        const std::string text = c.text;
        EXPECT_EQ(mo::try_time(text, 0, ms, end), c.ok);
        // The outputs are checked only on success; on a refusal nothing is asserted about them.
        if (c.ok) {
            EXPECT_EQ(ms, c.ms);
            // The end is one past the closing bracket, where the caller goes on reading.
            EXPECT_EQ(end, text.size());
        }
    }
}

// Times are in milliseconds; speaker 0 marks text that belongs to no turn.
struct Expected {
    std::string text;
    int64_t t0, t1;
    int32_t speaker;
};

// The size check is fatal for this helper only and guards the indexing below it.
void expect_segments(const std::vector<Segment> &got, const std::vector<Expected> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].t0_ms, want[i].t0);
        EXPECT_EQ(got[i].t1_ms, want[i].t1);
        EXPECT_EQ(got[i].speaker, want[i].speaker);
    }
}

TEST(MossTranscript, SpeakerTurns) {
    struct Case {
        const char *text;
        int64_t audio_ms;
        std::vector<Expected> segments;
        const char *full;
    };
    // A turn without a closing time ends where the next one starts, and the last ends at the
    // audio's length; in the first case that gives 0 to 0 and 0 to 5000. Of two adjacent markers
    // the first closes a turn and the second opens the next. A marker inside a turn, as in "a
    // [5.0] b", stays text. An end before its start is raised to the start: the late turn opens at
    // 2000, meets 1000 and becomes 2000 to 2000.
    const std::vector<Case> cases = {
        {"[S1]hello[S2]world", 5000, {{"hello", 0, 0, 1}, {"world", 0, 5000, 2}}, "hello world"},
        {"[1.5][S1] hi [3][S2] yo [4.25]", 9000, {{"hi", 1500, 3000, 1}, {"yo", 3000, 4250, 2}}, "hi yo"},
        {"[0.0][S1] a [2.0][2.5][S2] b", 9000, {{"a", 0, 2000, 1}, {"b", 2500, 9000, 2}}, "a b"},
        {"intro [S2] body", 7000, {{"intro", 0, 0, 0}, {"body", 0, 7000, 2}}, "intro body"},
        {"[12.3456][S1] x", 20000, {{"x", 12346, 20000, 1}}, "x"},
        {"[1.][S1] x", 3000, {{"[1.]", 0, 0, 0}, {"x", 0, 3000, 1}}, "[1.] x"},
        {"[S1] a [5.0] b", 9000, {{"a [5.0] b", 0, 9000, 1}}, "a [5.0] b"},
        {"[S1] a [9.0]", 12000, {{"a", 0, 9000, 1}}, "a"},
        {"[2.0][S1] late [1.0][S2] early", 5000, {{"late", 2000, 2000, 1}, {"early", 1000, 5000, 2}}, "late early"},
        // Not speaker markers: [S0], [S], an overlong number, a missing bracket.
        {"[S1] a [S0] [S] [S99999999999] [S2",
         4000,
         {{"a [S0] [S] [S99999999999] [S2", 0, 4000, 1}},
         "a [S0] [S] [S99999999999] [S2"},
        {"[S2147483647] big", 1000, {{"big", 0, 1000, 2147483647}}, "big"},
        {"[S1][S2] b", 1000, {{"", 0, 0, 1}, {"b", 0, 1000, 2}}, "b"},
        // A time pair before any turn: the first marker is preamble text, the pair opens the turn.
        {"[1.0][2.0][S1] x", 3000, {{"[1.0]", 0, 2000, 0}, {"x", 2000, 3000, 1}}, "[1.0] x"},
        // An unknown start after a turn of unknown end takes that turn's start.
        {"[3.0][S1] a [S2] b", 8000, {{"a", 3000, 3000, 1}, {"b", 3000, 8000, 2}}, "a b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The outputs start with stale entries, so the exact sizes checked below show that a
        // successful parse replaces them and does not append.
        std::vector<Segment> segments(1);
        std::vector<velora::SpeakerSegmentEntry> speakers(1);
        std::string full = "stale";
        ASSERT_TRUE(mo::parse_diarized_transcript(c.text, c.audio_ms, segments, speakers, full));
        expect_segments(segments, c.segments);
        EXPECT_EQ(full, c.full);
        // Text before the first turn becomes a segment with speaker 0 but gets no speaker span.
        // For "intro [S2] body" that leaves one turn, starting at segment 1.
        const size_t turns = c.segments.size() - (c.segments.front().speaker == 0 ? 1 : 0);
        ASSERT_EQ(speakers.size(), turns);
        const size_t first = c.segments.size() - turns;
        for (size_t i = 0; i < turns; ++i) {
            EXPECT_EQ(speakers[i].start_ms, c.segments[first + i].t0);
            EXPECT_EQ(speakers[i].end_ms, c.segments[first + i].t1);
            EXPECT_EQ(speakers[i].speaker, c.segments[first + i].speaker);
            // NaN stands for a confidence that is not known; it compares unequal even to itself,
            // so an equality check could not be used.
            EXPECT_TRUE(std::isnan(speakers[i].confidence));
        }
    }
}

TEST(MossTranscript, NoTurnLeavesTheOutputsAlone) {
    // Times alone do not make a turn, and [S0] is not a speaker, so each of these returns false
    // and the caller's values must survive untouched.
    for (const char *text : {"", "plain text", "[1.0] timed only [2.0]", "[S0] no speaker"}) {
        std::vector<Segment> segments(2);
        std::vector<velora::SpeakerSegmentEntry> speakers(1);
        std::string full = "kept";
        EXPECT_FALSE(mo::parse_diarized_transcript(text, 1000, segments, speakers, full));
        EXPECT_EQ(segments.size(), 2u);
        EXPECT_EQ(speakers.size(), 1u);
        EXPECT_EQ(full, "kept");
    }
}

TEST(MossTranscript, Trimmed) {
    EXPECT_EQ(mo::trimmed(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(mo::trimmed("\v a \f"), "\v a \f"); // only blank, tab, line feed and return count
    EXPECT_EQ(mo::trimmed(""), "");
}

velora_run_params params(int diarize, int timestamps) {
    velora_run_params p;
    velora_run_params_init(&p);
    p.diarize = diarize;
    p.timestamps = timestamps;
    return p;
}

// What the run's options keep of a two-turn answer.
TEST(MossTranscript, ResultPolicy) {
    // The last marker is 3.0 while the audio passed below lasts 4000 ms, so a check on 3000 tells
    // the marker's time from the fallback.
    const std::string text = "[1.0][S1] hi [2.0][S2] yo [3.0]";
    // With null_params set, the diarize and timestamps values of the row are not passed on.
    struct Case {
        const char *what;
        bool null_params;
        int diarize;
        int timestamps;
        bool speakers;
        bool times;
        int kind;
    };
    // The two options act independently: diarize alone decides the speakers and their spans,
    // timestamps alone decides the times and the reported kind. Null parameters switch both off.
    // The raw text, the joined text and the split into two segments stay the same in each row.
    const std::vector<Case> cases = {
        {"null params", true, 0, 0, false, false, VELORA_TIMESTAMPS_NONE},
        {"default, auto", false, VELORA_CONTROL_DEFAULT, VELORA_TIMESTAMPS_AUTO, false, true,
         VELORA_TIMESTAMPS_SEGMENT},
        {"off, segment", false, VELORA_CONTROL_OFF, VELORA_TIMESTAMPS_SEGMENT, false, true, VELORA_TIMESTAMPS_SEGMENT},
        {"off, none", false, VELORA_CONTROL_OFF, VELORA_TIMESTAMPS_NONE, false, false, VELORA_TIMESTAMPS_NONE},
        {"on, auto", false, VELORA_CONTROL_ON, VELORA_TIMESTAMPS_AUTO, true, true, VELORA_TIMESTAMPS_SEGMENT},
        {"on, none", false, VELORA_CONTROL_ON, VELORA_TIMESTAMPS_NONE, true, false, VELORA_TIMESTAMPS_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const velora_run_params p = params(c.diarize, c.timestamps);
        velora_session::ResultSet r;
        mo::install_transcript(r, c.null_params ? nullptr : &p, text, 4000);
        EXPECT_EQ(r.raw_text, text);
        EXPECT_EQ(r.full_text, "hi yo");
        EXPECT_EQ(r.timestamp_kind, c.kind);
        ASSERT_EQ(r.segments.size(), 2u);
        EXPECT_EQ(r.segments[1].speaker, c.speakers ? 2 : 0);
        EXPECT_EQ(r.segments[1].t0_ms, c.times ? 2000 : 0);
        EXPECT_EQ(r.segments[1].t1_ms, c.times ? 3000 : 0);
        EXPECT_EQ(r.speaker_segments.size(), c.speakers ? 2u : 0u);
        if (c.speakers) {
            // The speaker spans lose their times together with the segments, so "on, none" still
            // names both speakers but with zero times.
            EXPECT_EQ(r.speaker_segments[1].end_ms, c.times ? 3000 : 0);
        }
    }
}

TEST(MossTranscript, UnmarkedTextIsOneUntimedSegment) {
    const velora_run_params p = params(VELORA_CONTROL_ON, VELORA_TIMESTAMPS_NONE);
    velora_session::ResultSet r;
    // With no turn found, the text is kept as it stands, outer blanks included, whereas turns are
    // trimmed. The segment covers the whole 2500 ms even though timestamps are off, and asking for
    // diarization invents no speaker.
    mo::install_transcript(r, &p, " plain words ", 2500);
    EXPECT_EQ(r.full_text, " plain words ");
    EXPECT_EQ(r.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    expect_segments(r.segments, {{" plain words ", 0, 2500, 0}});
    EXPECT_TRUE(r.speaker_segments.empty());
}

} // namespace
