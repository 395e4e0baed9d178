// Shaping granite_speech output: word-timestamp tags (ends in centiseconds, restarts after 10 s, the
// last word to the end of the audio, malformed and overlong tags as text), speaker turns, and which
// mode a run's parameters select.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite/transcript.h"
#include "harness.h"

namespace {

namespace g = velora::granite;
using Word = velora_session::WordEntry;
using Segment = velora_session::SegmentEntry;

// Runs the tag and speaker parsers on literal strings, then the finalizing step that picks between
// them. The first two tests call the parsers directly with fresh output lists and compare text,
// times and speaker numbers with a table of cases. The last test loads the scripted model and
// checks through counts and full text that the run parameters decide which parser's output reaches
// the result, and that the raw text stays as it was. Times in the tables are milliseconds, while
// the tags count centiseconds.
struct Timed {
    std::string text;
    // Start and end in milliseconds: a tag of 45 centiseconds ends its word at 450, and the next
    // word starts there.
    int64_t t0, t1;
};

TEST(GraniteTranscript, WordTimestampTags) {
    struct Case {
        std::string text;
        int64_t duration;
        std::string full;
        std::vector<Timed> words;
    };
    // A tag value below the previous end means the 10 s counter wrapped, so 10000 ms is added
    // until it no longer runs backwards. In the last row 300 gives 3000; 100 gives 1000, which
    // becomes 11000; 50 gives 500, then 10500, still below 11000, so 20500. A lone "_" is no word
    // but still moves the clock, which is why "x" starts at 600. A final untagged word ends at the
    // audio's end, or at its own start when the duration is shorter, as with 450 against 300.
    const std::vector<Case> cases = {
        {"hello [T:45] world [T:82]", 1000, "hello world", {{"hello", 0, 450}, {"world", 450, 820}}},
        {"a [T:950] b [T:20]", 20000, "a b", {{"a", 0, 9500}, {"b", 9500, 10200}}},
        {"hello [T:45] world", 2000, "hello world", {{"hello", 0, 450}, {"world", 450, 2000}}},
        {"hello [T:45] world", 300, "hello world", {{"hello", 0, 450}, {"world", 450, 450}}},
        {"[T:30] _ [T:60] x [T:90]", 1000, "x", {{"x", 600, 900}}},
        {"one two [T:50] three [T: 70 ]", 1000, "one two three", {{"one two", 0, 500}, {"three", 500, 700}}},
        {"a [T:] b [T:4a] c [t:45] d [T:45",
         900,
         "a [T:] b [T:4a] c [t:45] d [T:45",
         {{"a [T:] b [T:4a] c [t:45] d [T:45", 0, 900}}},
        // A value too long for the time counter is text, not undefined arithmetic.
        {"a [T:99999999999999999999] b [T:10]",
         500,
         "a [T:99999999999999999999] b",
         {{"a [T:99999999999999999999] b", 0, 100}}},
        {"a [T:300] b [T:100] c [T:50]", 0, "a b c", {{"a", 0, 3000}, {"b", 3000, 11000}, {"c", 11000, 20500}}},
    };
    for (const Case &c : cases) {
        std::vector<Word> words;
        std::vector<Segment> segments;
        EXPECT_EQ(g::parse_granite_word_timestamps(c.text, c.duration, words, segments), c.full) << c.text;
        // Stops the test on a count mismatch, since the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(words.size(), c.words.size()) << c.text;
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text) << c.text;
            EXPECT_EQ(words[i].t0_ms, c.words[i].t0) << c.text;
            EXPECT_EQ(words[i].t1_ms, c.words[i].t1) << c.text;
        }
        // However many words are found, they share one segment running from the first word's start
        // to the last word's end.
        ASSERT_EQ(segments.size(), 1u) << c.text;
        EXPECT_EQ(segments[0].text, c.full);
        EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
        EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
        EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
    }
    std::vector<Word> words;
    std::vector<Segment> segments;
    // Tags around a lone "_" leave no word, so the text is empty and not even an empty segment is
    // added. The mode test relies on this to fall back to plain text.
    EXPECT_EQ(g::parse_granite_word_timestamps("[T:10] _ [T:20]", 100, words, segments), "");
    EXPECT_TRUE(words.empty());
    EXPECT_TRUE(segments.empty());
}

TEST(GraniteTranscript, SpeakerTurns) {
    struct Turn {
        std::string text;
        int32_t speaker;
    };
    struct Case {
        std::string text;
        bool found;
        std::string full;
        std::vector<Turn> turns;
        std::vector<int32_t> speakers;
    };
    // The colon after a marker is optional, and text before the first marker becomes a turn of
    // speaker 0 without an entry in the speaker list. A marker followed at once by another still
    // yields a turn with empty text. Speaker numbers start at 1 and must fit int32_t: 2147483647
    // is accepted, while 2147483648 makes the bracket ordinary text.
    const std::vector<Case> cases = {
        {"[Speaker 1]: Hello there. [Speaker 2]: Hi!",
         true,
         "Hello there. Hi!",
         {{"Hello there.", 1}, {"Hi!", 2}},
         {1, 2}},
        {"Intro [Speaker 3] text", true, "Intro text", {{"Intro", 0}, {"text", 3}}, {3}},
        {"[Speaker 1]:[Speaker 2]: x", true, "x", {{"", 1}, {"x", 2}}, {1, 2}},
        {"[Speaker 0]: x", false, "", {}, {}},
        {"[Speaker x]: y", false, "", {}, {}},
        {"[Speaker 12", false, "", {}, {}},
        {"[Speaker 2147483648]: big", false, "", {}, {}},
        {"[Speaker 99999999999999999999999]: big", false, "", {}, {}},
        {"[Speaker 2147483647]: max", true, "max", {{"max", 2147483647}}, {2147483647}},
    };
    for (const Case &c : cases) {
        // One default segment and a sentinel text go in, so that the not-found cases can show that
        // both are left alone. When markers are found, the seeded segment must be gone, or the
        // turn count would be one too high.
        std::vector<Segment> segments = {Segment{}};
        std::vector<velora::SpeakerSegmentEntry> speakers;
        std::string full = "untouched";
        EXPECT_EQ(g::split_speaker_turns(c.text, segments, speakers, full), c.found) << c.text;
        if (!c.found) {
            EXPECT_EQ(segments.size(), 1u) << c.text;
            EXPECT_EQ(full, "untouched") << c.text;
            continue;
        }
        EXPECT_EQ(full, c.full) << c.text;
        ASSERT_EQ(segments.size(), c.turns.size()) << c.text;
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].text, c.turns[i].text) << c.text;
            EXPECT_EQ(segments[i].speaker, c.turns[i].speaker) << c.text;
            // Markers carry no time, so a turn's end stays 0.
            EXPECT_EQ(segments[i].t1_ms, 0);
        }
        ASSERT_EQ(speakers.size(), c.speakers.size()) << c.text;
        for (size_t i = 0; i < speakers.size(); ++i) {
            EXPECT_EQ(speakers[i].speaker, c.speakers[i]);
            // No confidence is known for a speaker. It is NaN, which never compares equal to
            // itself, hence isnan.
            EXPECT_TRUE(std::isnan(speakers[i].confidence));
        }
    }
}

TEST(GraniteTranscript, ModeFollowsTheRunParameters) {
    granite_test::ModelPtr m = granite_test::hello();
    ASSERT_NE(m, nullptr);
    velora_run_params words = granite_test::params();
    words.timestamps = VELORA_TIMESTAMPS_WORD;
    velora_run_params diar = granite_test::params();
    diar.diarize = VELORA_CONTROL_ON;
    struct Case {
        // Points at the locals above, or is null for a run without parameters, which gets the
        // plain result.
        const velora_run_params *p;
        std::string text;
        int32_t kind;
        std::string full;
        // Expected list sizes. The plain result is 1, 0, 0.
        size_t segments, words, speakers;
    };
    const std::vector<Case> cases = {
        {nullptr, "hi [T:10]", VELORA_TIMESTAMPS_NONE, "hi [T:10]", 1, 0, 0},
        {&words, "hi [T:10] you [T:20]", VELORA_TIMESTAMPS_WORD, "hi you", 1, 2, 0},
        {&words, "[T:10]", VELORA_TIMESTAMPS_NONE, "[T:10]", 1, 0, 0}, // no word: the plain segment
        {&diar, "[Speaker 1]: a [Speaker 2]: b", VELORA_TIMESTAMPS_NONE, "a b", 2, 0, 2},
        {&diar, "no markers", VELORA_TIMESTAMPS_NONE, "no markers", 1, 0, 0},
    };
    for (const Case &c : cases) {
        g::Result r;
        g::finalize_granite_result(*m, c.p, c.text, 1500, r);
        EXPECT_EQ(r.raw_text, c.text);
        EXPECT_EQ(r.timestamp_kind, c.kind) << c.text;
        EXPECT_EQ(r.full_text, c.full) << c.text;
        EXPECT_EQ(r.segments.size(), c.segments) << c.text;
        EXPECT_EQ(r.words.size(), c.words) << c.text;
        EXPECT_EQ(r.speaker_segments.size(), c.speakers) << c.text;
        // Selects the plain results, whose single segment has to cover the whole 1500 ms. The word
        // case has timed words and the two-turn case has two segments, so neither is held to this.
        if (c.segments == 1 && c.words == 0) {
            EXPECT_EQ(r.segments[0].t1_ms, 1500) << c.text;
        }
    }
}

} // namespace
