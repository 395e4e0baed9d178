// Result shaping on tables of word, segment and span lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "helper/shaping.h"

namespace {

using vorn::SpeakerSpan;
using vorn::TranscriptSegment;
using vorn::TranscriptWord;
using namespace vorn::pure;

const std::optional<uint32_t> k_none;

TranscriptWord w(double start, double end, std::string text, std::optional<uint32_t> speaker = std::nullopt) {
    return TranscriptWord{start, end, std::move(text), speaker};
}

// "[start-end speaker] text" per item, so a row states a whole list.
std::string show(const std::vector<TranscriptSegment> &items) {
    std::ostringstream o;
    for (const auto &s : items) {
        o << "[" << s.start << "-" << s.end;
        if (s.speaker) o << " s" << *s.speaker;
        o << "] " << s.text << "\n";
    }
    return o.str();
}

// n words of one speaker, `step` seconds apart, each `len` long.
std::vector<TranscriptWord> evenly(size_t n, double step, double len, std::optional<uint32_t> speaker = std::nullopt) {
    std::vector<TranscriptWord> words;
    for (size_t i = 0; i < n; ++i)
        words.push_back(w(i * step, i * step + len, "w" + std::to_string(i), speaker));
    return words;
}

TEST(Shaping, ConvertTrimsDropsEmptiesAndShiftsTimes) {
    velora_types::result::Transcript t;
    t.segments = {{"  Hello there. ", 0, 1500}, {" \t\n", 1500, 1600}, {"\xE3\x80\x80next\xC2\xA0", 2000, 2250}};
    t.words = {{" Hello", 0, 500}, {"\xE2\x80\x83", 500, 510}, {"there.\n", 600, 1500}, {"", 1500, 1500}};
    const auto [segments, words] = convert(t, 27.0);
    EXPECT_EQ(show(segments), "[27-28.5] Hello there.\n[29-29.25] next\n");
    EXPECT_EQ(show(words), "[27-27.5] Hello\n[27.6-28.5] there.\n");
    const auto [s0, w0] = convert(t, 0.0);
    ASSERT_EQ(w0.size(), 2u);
    EXPECT_EQ(w0[1].start, 0.6); // 600 / 1000 computed in double
}

struct GroupCase {
    const char *name;
    std::vector<TranscriptWord> words;
    std::string segments;
};

std::vector<GroupCase> group_cases() {
    std::vector<GroupCase> c;
    c.push_back({"empty", {}, ""});
    c.push_back({"one_word", {w(1, 1.5, "hi")}, "[1-1.5] hi\n"});
    // 30 words in 10 s: the 24-word limit splits 24 + 6, and 6 words are too many to merge back.
    {
        const auto words = evenly(30, 1.0 / 3.0, 0.2);
        std::string expected;
        std::string first, second;
        for (int i = 0; i < 24; ++i)
            first += (i ? " w" : "w") + std::to_string(i);
        for (int i = 24; i < 30; ++i)
            second += (i > 24 ? " w" : "w") + std::to_string(i);
        std::ostringstream o;
        o << "[" << words[0].start << "-" << words[23].end << "] " << first << "\n"
          << "[" << words[24].start << "-" << words[29].end << "] " << second << "\n";
        c.push_back({"twenty_four_words", words, o.str()});
    }
    // Gaps: 0.7 s keeps the group, 0.9 s opens a new segment (and a 3-word rest does not merge).
    c.push_back({"gap_0.7", {w(0, 1, "a"), w(1.7, 2, "b")}, "[0-2] a b\n"});
    c.push_back(
        {"gap_0.9", {w(0, 1, "a"), w(1.9, 2, "b"), w(2, 2.1, "c"), w(2.1, 2.2, "d")}, "[0-1] a\n[1.9-2.2] b c d\n"});
    // A sentence end closes the group once it lies more than 3 s after the group's start.
    c.push_back(
        {"full_stop_3.5",
         {w(0, 1, "one"), w(1, 2, "two"), w(2, 3.5, "three."), w(3.5, 4, "four"), w(4, 4.5, "five"), w(4.5, 5, "six")},
         "[0-3.5] one two three.\n[3.5-5] four five six\n"});
    c.push_back({"full_stop_2.5",
                 {w(0, 1, "one"), w(1, 2.5, "two."), w(2.5, 3, "three"), w(3, 3.2, "four"), w(3.2, 3.4, "five")},
                 "[0-3.4] one two. three four five\n"});
    c.push_back({"question_and_bang",
                 {w(0, 3.1, "why?"), w(3.1, 3.2, "a"), w(3.2, 3.3, "b"), w(3.3, 3.4, "c"), w(3.4, 6.5, "no!"),
                  w(6.5, 7, "x"), w(7, 7.1, "y"), w(7.1, 7.2, "z")},
                 "[0-3.1] why?\n[3.1-6.5] a b c no!\n[6.5-7.2] x y z\n"});
    // A group may not span more than 12 s (end of the new word against the group's start).
    c.push_back({"twelve_seconds",
                 {w(0, 4, "a"), w(4, 8, "b"), w(8, 12, "c"), w(12, 12.1, "d"), w(12.1, 12.2, "e"), w(12.2, 12.3, "f")},
                 "[0-12] a b c\n[12-12.3] d e f\n"});
    // Speaker changes close the group: set against set, and set against none.
    c.push_back({"speaker_change",
                 {w(0, 1, "a", 0u), w(1, 2, "b", 1u), w(2, 3, "c", 1u), w(3, 3.5, "d", 1u), w(3.5, 4, "e"),
                  w(4, 5, "f"), w(5, 6, "g")},
                 "[0-1 s0] a\n[1-3.5 s1] b c d\n[3.5-6] e f g\n"});
    // Fragments of at most two words within 0.3 s join the segment before them, one after another.
    c.push_back({"merge_0.25", {w(0, 1, "a."), w(1, 3.1, "b."), w(3.35, 3.6, "c")}, "[0-3.6] a. b. c\n"});
    c.push_back({"merge_0.35", {w(0, 1, "a."), w(1, 3.1, "b."), w(3.45, 3.6, "c")}, "[0-3.1] a. b.\n[3.45-3.6] c\n"});
    c.push_back({"merge_chain",
                 {w(0, 3.5, "start."), w(3.5, 7, "x."), w(7.1, 10.6, "y."), w(10.8, 14.5, "z.")},
                 "[0-14.5] start. x. y. z.\n"});
    c.push_back({"merge_needs_same_speaker",
                 {w(0, 1, "a", 0u), w(1.1, 1.2, "b", 1u), w(1.3, 1.4, "c"), w(1.5, 1.6, "d")},
                 "[0-1 s0] a\n[1.1-1.2 s1] b\n[1.3-1.6] c d\n"});
    c.push_back({"merge_two_words_not_three",
                 {w(0, 1, "a"), w(1, 1.2, "b"), w(1.2, 1.4, "c"), w(2.4, 2.5, "x"), w(2.5, 2.6, "y"), w(2.7, 2.8, "z")},
                 "[0-1.4] a b c\n[2.4-2.8] x y z\n"});
    return c;
}

TEST(Shaping, SegmentsFromWords) {
    for (const auto &c : group_cases())
        EXPECT_EQ(show(segments_from_words(c.words)), c.segments) << c.name;
}

TEST(Shaping, MergeCountsWordsByUnicodeWhiteSpace) {
    // A fragment "x\u3000y" is two words; "xyz" one; both merge. "x y z" is three and stays.
    auto words = std::vector<TranscriptWord>{w(0, 3.5, "start."), w(3.6, 3.7, "x\xE3\x80\x80y")};
    EXPECT_EQ(show(segments_from_words(words)), "[0-3.7] start. x\xE3\x80\x80y\n");
    words[1].text = "x y\xC2\xA0z";
    EXPECT_EQ(show(segments_from_words(words)), "[0-3.5] start.\n[3.6-3.7] x y\xC2\xA0z\n");
}

struct WordSpeakerCase {
    const char *name;
    std::vector<TranscriptWord> words;
    std::vector<SpeakerSpan> spans;
    std::vector<uint32_t> speakers;
};

TEST(Shaping, AssignSpeakersToWords) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const WordSpeakerCase cases[] = {
        {"no_spans", {w(0, 1, "a"), w(5, 6, "b")}, {}, {0, 0}},
        {"largest_overlap", {w(1, 3, "a")}, {{0, 1.5, 4}, {1.5, 3, 7}}, {7}},
        {"equal_overlap_later_wins", {w(1, 3, "a")}, {{0, 2, 4}, {2, 4, 7}}, {7}},
        {"overlapping_spans", {w(1, 2, "a")}, {{0, 10, 1}, {1.2, 1.9, 2}}, {1}},
        // A word in silence: the nearest span within 1 s, else the speaker carried from the word before.
        {"near_in_silence", {w(0, 1, "a"), w(2.4, 2.6, "b")}, {{0, 1, 3}, {3, 4, 5}}, {3, 5}},
        {"far_in_silence", {w(0, 1, "a"), w(5.4, 5.6, "b")}, {{0, 1, 3}, {7, 8, 5}}, {3, 3}},
        {"nearest_tie_earlier_wins", {w(1.9, 2.1, "a")}, {{0, 1.5, 3}, {2.5, 3, 5}}, {3}},
        {"first_word_far_takes_first_span", {w(10, 11, "a"), w(0, 1, "b")}, {{0, 1, 6}, {1, 2, 2}}, {6, 6}},
        {"touching_is_not_overlap", {w(1, 2, "a")}, {{0, 1, 3}, {2, 3, 5}}, {3}},
        // NaN times: min and max take the other operand, so the word covers every span; the later wins.
        {"nan_word_covers_spans", {w(0, 1, "a"), w(nan, nan, "b")}, {{0, 1, 4}, {1, 2, 9}}, {4, 9}},
        {"nan_span_end_uses_start", {w(1, 2, "a")}, {{0, nan, 8}}, {8}},
    };
    for (const auto &c : cases) {
        auto words = c.words;
        assign_speakers_to_words(words, c.spans);
        std::vector<uint32_t> got;
        for (const auto &x : words) {
            ASSERT_TRUE(x.speaker.has_value()) << c.name;
            got.push_back(*x.speaker);
        }
        EXPECT_EQ(got, c.speakers) << c.name;
    }
}

TEST(Shaping, AssignSpeakersToSegments) {
    const WordSpeakerCase cases[] = {
        {"no_spans", {w(0, 1, "a")}, {}, {0}},
        // Overlaps are summed per speaker: 1 gets 0.5 + 0.5, 2 gets 0.8.
        {"summed_per_speaker", {w(0, 2, "a")}, {{0, 0.5, 1}, {0.5, 1.3, 2}, {1.5, 2, 1}}, {1}},
        {"single_largest", {w(0, 2, "a")}, {{0, 0.5, 1}, {0.5, 2, 2}}, {2}},
        {"no_overlap_carries", {w(0, 1, "a"), w(5, 6, "b")}, {{0, 1, 3}, {1, 2, 4}}, {3, 3}},
        {"first_without_overlap_takes_first_span", {w(9, 10, "a")}, {{0, 1, 5}}, {5}},
    };
    for (const auto &c : cases) {
        auto segments = c.words;
        assign_speakers_to_segments(segments, c.spans);
        std::vector<uint32_t> got;
        for (const auto &x : segments)
            got.push_back(x.speaker.value_or(999));
        EXPECT_EQ(got, c.speakers) << c.name;
    }
}

TEST(Shaping, OverlapTreatsNanAsMissing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(overlap(1, 3, {2, 5, 0}), 1.0);
    EXPECT_EQ(overlap(1, 3, {4, 5, 0}), 0.0);
    EXPECT_EQ(overlap(1, 3, {nan, 2, 0}), 1.0);
    EXPECT_EQ(overlap(nan, nan, {0, 1, 0}), 1.0);
    EXPECT_EQ(overlap(1, 3, {nan, nan, 0}), 2.0);
    EXPECT_EQ(overlap(3, 1, {0, 5, 0}), 0.0);
}

} // namespace
