// Code points, class flags and the GPT-2 byte map.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "common/text/unicode.h"

namespace {

namespace u = velora::unicode;

// Returns the message so that tests can tell the kinds of malformed input apart, or an empty
// string if nothing was thrown. The plain function pointer limits callers to lambdas without
// captures; other exception types pass through.
std::string thrown_by(void (*fn)()) {
    try {
        fn();
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "";
}

// Each entry gives the first code point of a range that runs up to the next entry. A changed table
// needs the pinned counts here updated as well.
TEST(Unicode, RangeListShape) {
    const auto *r = u::data::ranges_flags;
    const size_t n = u::data::k_ranges_flags_count;
    ASSERT_EQ(n, 2273u);
    const std::pair<uint32_t, uint16_t> head[] = {
        {0x00, u::CPT_OTHER},       {0x20, u::CPT_SEPARATOR}, {0x21, u::CPT_PUNCTUATION}, {0x24, u::CPT_SYMBOL},
        {0x25, u::CPT_PUNCTUATION}, {0x2B, u::CPT_SYMBOL},    {0x2C, u::CPT_PUNCTUATION}, {0x30, u::CPT_NUMBER},
        {0x3A, u::CPT_PUNCTUATION}, {0x3C, u::CPT_SYMBOL},    {0x3F, u::CPT_PUNCTUATION}, {0x41, u::CPT_LETTER}};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(r[i].first, head[i].first) << i;
        EXPECT_EQ(r[i].flags, head[i].second) << i;
    }
    EXPECT_EQ(r[n - 2].first, 0x10FFFEu);
    EXPECT_EQ(r[n - 2].flags, u::CPT_UNASSIGNED);
    // The closing entry lies one past the last code point and has no flags, so the last real range
    // also has an end.
    EXPECT_EQ(r[n - 1].first, 0x110000u);
    EXPECT_EQ(r[n - 1].flags, 0);
    for (size_t i = 1; i < n; ++i) {
        // Strictly rising starts rule out empty and duplicate ranges.
        ASSERT_LT(r[i - 1].first, r[i].first) << i;
        ASSERT_NE(r[i - 1].flags, r[i].flags) << "neighbours of equal class are merged, entry " << i;
    }
    EXPECT_EQ(u::data::set_whitespace.size(), 25u);
}

TEST(Unicode, FlagsOfCodePoints) {
    // One class bit, plus 0x0100 for whitespace: a blank is 0x0108 and a tab 0x0180, while U+200B
    // has just 0x0080. Values from 0x110000 up give 0, unlike unassigned code points, which give
    // 0x0001.
    const std::pair<uint32_t, uint16_t> cases[] = {
        {0x0020, 0x0108},  {0x00A0, 0x0108},   {0x0041, 0x0004},   {0x0301, 0x0010},  {0xE000, 0x0080},
        {0x0378, 0x0001},  {0x10D40, 0x0001},  {0x110000, 0},      {0xFFFFFFFF, 0},   {0x0009, 0x0180},
        {0x000A, 0x0180},  {0x0085, 0x0180},   {0x3000, 0x0108},   {0x2028, 0x0108},  {0x0030, 0x0002},
        {0x0661, 0x0002},  {0x4E2D, 0x0004},   {0x1F600, 0x0040},  {0x20000, 0x0004}, {0x1D7CE, 0x0002},
        {0xE0001, 0x0080}, {0x10FFFD, 0x0080}, {0x10FFFF, 0x0001}, {0xD800, 0x0080},  {0x2FFFF, 0x0001},
        {0x1D400, 0x0004}, {0x2B739, 0x0004}, // U+2B739: assigned in 15.0
        {0x2EBF0, 0x0004},                    // CJK extension I, assigned in 15.1
        {0x1680, 0x0108},  {0x200B, 0x0080},
    };
    for (const auto &c : cases)
        EXPECT_EQ(u::flags_from_cpt(c.first), c.second) << std::hex << c.first;
}

TEST(Unicode, Utf8EncodeDecode) {
    // The rows sit on both sides of each change in sequence length. U+D800 shows that surrogates
    // are encoded and decoded like other values, not refused.
    const std::pair<uint32_t, std::string> cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xED\xA0\x80"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(u::cpt_to_utf8(c.first), c.second) << std::hex << c.first;
        size_t off = 0;
        EXPECT_EQ(u::cpt_from_utf8(c.second, off), c.first);
        // The offset is advanced past the sequence, so repeated calls can walk through a string.
        EXPECT_EQ(off, c.second.size());
        EXPECT_EQ(u::len_utf8(c.second[0]), c.second.size());
    }
    // A continuation byte counts as length 1, so a scan that steps by this length still moves
    // forward on malformed text.
    EXPECT_EQ(u::len_utf8('\x80'), 1u);
    EXPECT_EQ(u::cpts_from_utf8("a\xC3\xA9\xF0\x9F\x8E\x89"), (std::vector<uint32_t>{0x61, 0xE9, 0x1F389}));
    // Decoding does not refuse values above U+10FFFF; encoding does.
    EXPECT_EQ(u::cpts_from_utf8("\xF7\xBF\xBF\xBF"), (std::vector<uint32_t>{0x1FFFFF}));
}

// The messages name the sequence length the lead byte announced. A missing continuation byte and a
// wrong one, as in C3 followed by "(", give the same text.
TEST(Unicode, MalformedInputThrows) {
    EXPECT_EQ(thrown_by([] { u::cpt_to_utf8(0x110000); }), "velora::unicode: codepoint out of range");
    EXPECT_EQ(thrown_by([] { u::cpts_from_utf8("\x80"); }), "velora::unicode: malformed UTF-8 lead byte");
    EXPECT_EQ(thrown_by([] { u::cpts_from_utf8("a\xF8\x80\x80\x80\x80"); }),
              "velora::unicode: malformed UTF-8 lead byte");
    EXPECT_EQ(thrown_by([] { u::cpts_from_utf8("\xC3"); }), "velora::unicode: malformed UTF-8 (2-byte)");
    EXPECT_EQ(thrown_by([] { u::cpts_from_utf8("\xC3("); }), "velora::unicode: malformed UTF-8 (2-byte)");
    EXPECT_EQ(thrown_by([] { u::cpts_from_utf8("\xE2\x82"); }), "velora::unicode: malformed UTF-8 (3-byte)");
    EXPECT_EQ(thrown_by([] { u::cpts_from_utf8("\xF0\x9F\x8E"); }), "velora::unicode: malformed UTF-8 (4-byte)");
    // These four bytes decode to 0x110000 without complaint; the message is the one cpt_to_utf8
    // gives for that value.
    EXPECT_EQ(thrown_by([] { u::pretokenize_qwen2("ok \xF4\x90\x80\x80"); }),
              "velora::unicode: codepoint out of range");
    EXPECT_EQ(thrown_by([] { u::pretokenize_gpt2_raw_bytes("x\xE2\x82"); }),
              "velora::unicode: malformed UTF-8 (3-byte)");
}

TEST(Unicode, ByteMap) {
    std::set<std::string> chars;
    for (int b = 0; b < 256; ++b) {
        const std::string &c = u::byte_to_unicode(static_cast<uint8_t>(b));
        chars.insert(c);
        EXPECT_EQ(u::unicode_to_byte(c), b);
        const uint32_t cp = u::cpts_from_utf8(c).at(0);
        // These 188 bytes stand for themselves. The other 68 take U+0100 to U+0143 in byte order:
        // 0x20 is the 33rd of them and gets U+0120.
        const bool same = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
        if (same)
            EXPECT_EQ(cp, static_cast<uint32_t>(b));
        else
            EXPECT_TRUE(cp >= 0x100 && cp <= 0x143) << b;
    }
    // 256 distinct characters are what makes the way back from character to byte unambiguous.
    EXPECT_EQ(chars.size(), 256u);
    EXPECT_EQ(u::byte_to_unicode(0x00), "\xC4\x80"); // U+0100
    EXPECT_EQ(u::byte_to_unicode(0x20), "\xC4\xA0"); // U+0120
    EXPECT_EQ(u::byte_to_unicode(0xAD), "\xC5\x83"); // U+0143, the last one

    // The input must be exactly one character of the map. A real blank gives -1 because U+0120
    // stands for it, and malformed input gives -1 too instead of throwing.
    const std::pair<std::string, int> cases[] = {
        {"\xC4\xA0", 0x20}, {"A", 0x41},  {"AB", -1}, {"", -1},
        {"\x80", -1},       {"\xC4", -1}, {" ", -1},  {"\xE4\xB8\xAD", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(u::unicode_to_byte(c.first), c.second) << c.first;
}

} // namespace
