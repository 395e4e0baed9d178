// Segments cut from a window's tokens at timestamp pairs, the seek advance, and the raw text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/segments.h"
#include "common/text/tokenizer.h"

namespace {

using namespace velora::whisper;

// The multilingual layout: timestamps from 50364 up to the vocabulary size.
constexpr int32_t V = 51865, TS = 50364;

int32_t ts(int k) { return TS + k; }

// A decode-only vocabulary of the 256 single bytes: a text token's id is its character code.
velora::Tokenizer byte_vocab() {
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b)
        pieces.push_back(std::string(1, static_cast<char>(b)));
    velora::Tokenizer tok;
    velora::Tokenizer::DecodeOnlySpecials specials;
    EXPECT_EQ(tok.load_decode_only_raw_bytes(pieces, specials), VELORA_OK);
    return tok;
}

std::vector<int32_t> text(const std::string &s) { return std::vector<int32_t>(s.begin(), s.end()); }

std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Seg {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Seg &o) const { return text == o.text && t0 == o.t0 && t1 == o.t1; }
};

std::ostream &operator<<(std::ostream &os, const Seg &s) {
    return os << "[" << s.t0 << "," << s.t1 << " " << s.text << "]";
}

std::vector<Seg> segs(const WhisperSegmentResult &r) {
    std::vector<Seg> out;
    for (const auto &s : r.segments)
        out.push_back({s.text, s.t0_ms, s.t1_ms});
    return out;
}

TEST(WhisperSegments, CaseTable) {
    const velora::Tokenizer tok = byte_vocab();
    struct Case {
        const char *name;
        std::vector<int32_t> tokens;
        std::vector<Seg> expected;
        int32_t advance;
        std::vector<std::vector<int32_t>> segment_tokens;
    } cases[] = {
        // Two segments closed by a single timestamp: the window is used whole.
        {"pair then single ending",
         cat({{ts(0)}, text(" Hi"), {ts(20), ts(20)}, text("Yo "), {ts(40)}}),
         {{"Hi", 1000, 1400}, {"Yo", 1400, 1800}},
         100,
         {cat({{ts(0)}, text(" Hi"), {ts(20)}}), cat({{ts(20)}, text("Yo "), {ts(40)}})}},
        // Text after the last pair that no timestamp closes: in no segment; the next window starts
        // at the pair.
        {"unfinished tail",
         cat({{ts(0)}, text("Hi"), {ts(20), ts(20)}, text("Yo")}),
         {{"Hi", 1000, 1400}},
         40,
         {cat({{ts(0)}, text("Hi"), {ts(20), ts(20)}})}},
        // Ending on a pair: the same advance to the pair.
        {"ending on a pair",
         cat({{ts(5)}, text("Hi"), {ts(30), ts(30)}}),
         {{"Hi", 1100, 1600}},
         60,
         {cat({{ts(5)}, text("Hi"), {ts(30), ts(30)}})}},
        // No pair: one segment up to the last timestamp other than the first one.
        {"no pair, last timestamp",
         cat({{ts(0)}, text("Hi"), {ts(200)}}),
         {{"Hi", 1000, 5000}},
         100,
         {cat({{ts(0)}, text("Hi"), {ts(200)}})}},
        // No usable timestamp: half the window.
        {"no pair, only 0.00", cat({{ts(0)}, text("Hi")}), {{"Hi", 1000, 2000}}, 100, {cat({{ts(0)}, text("Hi")})}},
        {"blank window", cat({{ts(0)}, text("  ")}), {}, 100, {cat({{ts(0)}, text("  ")})}},
        {"empty", {}, {}, 100, {}},
        // A closing timestamp before the opening one gives an empty span.
        {"decreasing pair",
         cat({{ts(30)}, text("Hi"), {ts(10), ts(10)}, text("Yo"), {ts(50)}}),
         {{"Hi", 1600, 1600}, {"Yo", 1200, 2000}},
         100,
         {cat({{ts(30)}, text("Hi"), {ts(10)}}), cat({{ts(10)}, text("Yo"), {ts(50)}})}},
    };
    for (const Case &c : cases) {
        const WhisperSegmentResult r = whisper_retrieve_segment(c.tokens, tok, 1000, 100, true, TS, V);
        EXPECT_EQ(segs(r), c.expected) << c.name;
        EXPECT_EQ(r.seek_advance, c.advance) << c.name;
        EXPECT_EQ(r.segment_tokens, c.segment_tokens) << c.name;
    }
}

TEST(WhisperSegments, WithoutTimestampsOnlyTheTokenListsAndAdvance) {
    const velora::Tokenizer tok = byte_vocab();
    const std::vector<int32_t> t = cat({{ts(0)}, text("Hi"), {ts(20), ts(20)}, text("Yo")});
    const WhisperSegmentResult r = whisper_retrieve_segment(t, tok, 0, 100, false, TS, V);
    EXPECT_TRUE(r.segments.empty());
    EXPECT_EQ(r.seek_advance, 40);
    ASSERT_EQ(r.segment_tokens.size(), 1u);
    const WhisperSegmentResult plain = whisper_retrieve_segment(text("Hello"), tok, 0, 100, false, TS, V);
    EXPECT_TRUE(plain.segments.empty());
    EXPECT_EQ(plain.segment_tokens, std::vector<std::vector<int32_t>>{text("Hello")});
}

TEST(WhisperSegments, TextSkipsSpecialIds) {
    const velora::Tokenizer tok = byte_vocab();
    // Ids above 50256 (specials and timestamps) never reach the text; blanks are cut at both ends.
    EXPECT_EQ(segment_text(cat({text(" \tA"), {50257, 50300, ts(3)}, text("b\r\n")}), 0, 7, tok, TS, V), "Ab");
    EXPECT_EQ(segment_text(text("abc"), 1, 1, tok, TS, V), "");
}

TEST(WhisperSegments, RawTextSpellsTimestamps) {
    const velora::Tokenizer tok = byte_vocab();
    const std::vector<int32_t> ids = cat({text("x"), {ts(0)}, text("Hi"), {ts(150), ts(1500)}});
    EXPECT_EQ(whisper_decode_raw(tok, ids, TS), "x<|0.00|>Hi<|3.00|><|30.00|>");
    EXPECT_EQ(whisper_decode_raw(tok, {}, TS), "");
}

} // namespace
