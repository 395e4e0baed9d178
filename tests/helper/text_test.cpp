// Lenient UTF-8 decoding and Unicode white space.
#include <gtest/gtest.h>

#include "helper/text.h"

namespace {

using namespace vorn::text;

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

TEST(Text, LossyUtf8ReplacesEachIllFormedSubpart) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xff"
         "b",
         "a" + R + "b"},
        {"\x80", R},
        {"\xC3", R},     // truncated at the end
        {"\xE2\x82", R}, // one replacement for the maximal prefix
        {"\xE2\x82"
         "a",
         R + "a"},
        {"\xF0\x9F\x98", R},
        {"\xC0\xAF", R + R},                 // overlong lead byte
        {"\xE0\x80\x80", R + R + R},         // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},         // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // beyond U+10FFFF
        {"\xF5", R},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(lossy_utf8(static_cast<const char *>(nullptr)), "");
}

TEST(Text, TrimAndCountUseUnicodeWhiteSpace) {
    struct Case {
        std::string in, trimmed;
        size_t words;
    };
    const Case cases[] = {
        {"", "", 0},
        {" \t\n\v\f\r", "", 0},
        {"  a b  ", "a b", 2},
        {"\xC2\xA0x\xE3\x80\x80y\xE2\x80\xA8", "x\xE3\x80\x80y", 2}, // NBSP, ideographic space, line separator
        {"\xC2\x85z\xE2\x80\x8A", "z", 1},                           // NEL, hair space
        {"\xE2\x80\x8B"
         "zero-width",
         "\xE2\x80\x8B"
         "zero-width",
         1}, // U+200B is not white space
        {"one  two\tthree", "one  two\tthree", 3},
        {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(std::string(trim(c.in)), c.trimmed) << c.in;
        EXPECT_EQ(count_words(c.in), c.words) << c.in;
    }
}

} // namespace
