// Strict UTF-8 decoding and extended grapheme cluster boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/unicode.h"
#include "common/text/utf8_graphemes.h"

namespace {

namespace u = velora::unicode;

// Decodes to the end of the string by handing utf8_next the same offset again and again; the
// decoder itself moves pos past whatever it consumed.
std::vector<uint32_t> decode_all(const std::string &s) {
    std::vector<uint32_t> out;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t before = pos;
        out.push_back(u::utf8_next(s.data(), s.size(), pos));
        // The loop ends only when pos reaches s.size(), so each call has to consume at least one
        // byte, malformed input included.
        EXPECT_GT(pos, before);
    }
    return out;
}

// Lets a case be written as code points while its expected boundaries are counted in the bytes of
// this encoding.
std::string utf8_of(const std::vector<uint32_t> &cps) {
    std::string s;
    for (uint32_t cp : cps) {
        s += u::cpt_to_utf8(cp);
    }
    return s;
}

constexpr uint32_t R = u::kReplacementChar;

TEST(Utf8Strict, MalformedSequencesGiveOneReplacementPerByte) {
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<uint32_t> cps;
        bool valid;
    };
    // In "bad continuation resyncs", E2 announces two continuation bytes but 41 is not one, so E2
    // alone is replaced and decoding resumes at 'A'. A and B are written as \x41\x42 because C++
    // would read them as further hex digits of \xE2.
    const Case cases[] = {
        {"ascii", "az", {'a', 'z'}, true},
        {"two-byte", "\xC3\xA9", {0xE9}, true},
        {"four-byte max", "\xF4\x8F\xBF\xBF", {0x10FFFF}, true},
        {"literal replacement", "\xEF\xBF\xBD", {R}, true},
        {"overlong zero", "\xC0\x80", {R, R}, false},
        {"overlong three-byte slash", "\xE0\x80\xAF", {R, R, R}, false},
        {"overlong four-byte", "\xF0\x80\x80\x80", {R, R, R, R}, false},
        {"surrogate", "\xED\xA0\x80", {R, R, R}, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, false},
        {"cut off at end", "\xE2\x82", {R, R}, false},
        {"bad continuation resyncs", "\xE2\x41\x42", {R, 'A', 'B'}, false},
        {"lone continuation", "\x80x", {R, 'x'}, false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}, false},
        {"mixed", "a\xFF\xC3\xA9", {'a', R, 0xE9}, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decode_all(c.bytes), c.cps) << c.name;
        // Validity is checked apart from the decoded values, since R in the output does not prove
        // bad input: the well-formed bytes EF BF BD decode to R as well.
        EXPECT_EQ(u::utf8_valid(c.bytes.data(), c.bytes.size()), c.valid) << c.name;
    }
    EXPECT_TRUE(u::utf8_valid("", 0));
}

TEST(Utf8Strict, LenientDecoderKeepsItsContract) {
    // The shared decoder still lets overlong forms and surrogates through.
    const std::string overlong = "\xC0\x80";
    // The offset is both input and output: C0 80 is taken here as one two-byte form of 0, where
    // utf8_next gives two replacements.
    size_t off = 0;
    EXPECT_EQ(u::cpt_from_utf8(overlong, off), 0u);
    EXPECT_EQ(off, 2u);
}

TEST(GraphemeBounds, NamedCases) {
    struct Case {
        const char *name;
        std::vector<uint32_t> cps;
        std::vector<size_t> bounds;
    };
    // Bounds are byte offsets, from 0 to the size of the text, so empty text has the single bound
    // 0. Regional indicators take 4 bytes and pair from the left: three of them break at 8 and end
    // at 12.
    const Case cases[] = {
        {"empty", {}, {0}},
        {"e + acute", {'e', 0x301}, {0, 3}},
        {"flag", {0x1F1E9, 0x1F1EA}, {0, 8}},
        {"two flags", {0x1F1E9, 0x1F1EA, 0x1F1EB, 0x1F1F7}, {0, 8, 16}},
        {"three indicators", {0x1F1E9, 0x1F1EA, 0x1F1EB}, {0, 8, 12}},
        {"CR LF", {0x0D, 0x0A}, {0, 2}},
        {"LF CR", {0x0A, 0x0D}, {0, 1, 2}},
        {"control then mark", {0x09, 0x301}, {0, 1, 3}},
        {"devanagari conjunct", {0x915, 0x94D, 0x937}, {0, 9}},
        {"conjunct with nukta", {0x915, 0x93C, 0x94D, 0x937}, {0, 12}},
        {"virama alone does not join a latin letter", {0x915, 0x94D, 'a'}, {0, 6, 7}},
        {"hangul L V T", {0x1100, 0x1161, 0x11A8}, {0, 9}},
        {"hangul LV T", {0xAC00, 0x11A8}, {0, 6}},
        {"hangul T L", {0x11A8, 0x1100}, {0, 3, 6}},
        {"emoji zwj emoji", {0x1F469, 0x200D, 0x1F4BB}, {0, 11}},
        {"zwj after a letter", {'a', 0x200D, 0x1F4BB}, {0, 4, 8}},
        {"prepend joins", {0x600, 'a'}, {0, 3}},
        {"spacing mark joins", {0x915, 0x93E}, {0, 6}},
    };
    for (const auto &c : cases) {
        const std::string s = utf8_of(c.cps);
        EXPECT_EQ(u::grapheme_bounds(s.data(), s.size()), c.bounds) << c.name;
    }
    // The stray FF counts as the one byte it occupies, not the three of an encoded U+FFFD: 'a'
    // covers 0 to 1, FF with CC 81 covers 1 to 4.
    const std::string bad = "a\xFF\xCC\x81";
    // U+FFFD (Other) takes the combining acute that follows it.
    EXPECT_EQ(u::grapheme_bounds(bad.data(), bad.size()), (std::vector<size_t>{0, 1, 4}));
}

struct GoldenCase {
    std::vector<uint32_t> cps;
    // Byte length of each cluster, in text order.
    std::vector<size_t> lengths;
};

const GoldenCase kGolden[] = {
#include "grapheme_golden.inc"
};

TEST(GraphemeBounds, MatchesReferenceClusters) {
    for (const auto &g : kGolden) {
        const std::string s = utf8_of(g.cps);
        // A running sum turns lengths into bounds: {3, 1} becomes {0, 3, 4}.
        std::vector<size_t> expected{0};
        for (size_t n : g.lengths) {
            expected.push_back(expected.back() + n);
        }
        EXPECT_EQ(u::grapheme_bounds(s.data(), s.size()), expected) << ::testing::PrintToString(g.cps);
    }
}

} // namespace
