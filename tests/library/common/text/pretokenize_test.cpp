// The five pre-tokenizers on tables of texts and their pieces.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/text/unicode.h"

namespace {

namespace u = velora::unicode;
using Pieces = std::vector<std::string>;
using Fn = Pieces (*)(const std::string &);

// Runs five text splitters over a table of inputs with exact pieces, then over longer texts where
// only general properties are checked. Four of the rules return pieces already passed through the
// byte-to-character map, and the raw-bytes rule returns plain bytes. Expected pieces are therefore
// written as plain text and converted by byte_mapped() just before comparing, according to a flag
// stored beside each function.
std::string byte_mapped(const std::string &s) {
    std::string out;
    // char may be signed, so the cast keeps bytes from 0x80 up as 128 to 255 instead of negative
    // values.
    for (char c : s)
        out += u::byte_to_unicode(static_cast<uint8_t>(c));
    return out;
}

struct Case {
    const char *rule;
    Fn fn;
    bool mapped;
    std::string text;
    Pieces expected; // as plain text; mapped through the byte map for the mapped rules
};

// Rows repeat a text across rules where the rules differ. Digits: qwen2 and tekken split each one,
// granite groups up to three ("12345" gives "123", "45"), gpt2 keeps the run whole. Spaces: the
// last one before a word joins that word, and the rest form one piece in qwen2 but single pieces
// in gpt2.
const Case k_cases[] = {
    {"qwen2", u::pretokenize_qwen2, true, "I'm", {"I", "'m"}},
    {"qwen2", u::pretokenize_qwen2, true, "DON'T", {"DON", "'T"}},
    {"qwen2", u::pretokenize_qwen2, true, "we'RE 'll", {"we", "'RE", " '", "ll"}},
    {"qwen2", u::pretokenize_qwen2, true, "12", {"1", "2"}},
    {"qwen2", u::pretokenize_qwen2, true, "a\n\nb", {"a", "\n\n", "b"}},
    {"qwen2", u::pretokenize_qwen2, true, " hello world", {" hello", " world"}},
    {"qwen2", u::pretokenize_qwen2, true, "hello  world", {"hello", " ", " world"}},
    {"qwen2", u::pretokenize_qwen2, true, "x \t\n y", {"x", " \t\n", " y"}},
    {"qwen2", u::pretokenize_qwen2, true, "end   ", {"end", "   "}},
    {"qwen2", u::pretokenize_qwen2, true, "!!\n", {"!!\n"}},
    {"qwen2", u::pretokenize_qwen2, true, "a !?b", {"a", " !?", "b"}},
    {"qwen2", u::pretokenize_qwen2, true, "\tword", {"\tword"}},
    {"qwen2", u::pretokenize_qwen2, true, "\rword", {"\r", "word"}},
    {"qwen2", u::pretokenize_qwen2, true, "3rd", {"3", "rd"}},
    {"qwen2",
     u::pretokenize_qwen2,
     true,
     "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87",
     {"caf\xC3\xA9", " \xE4\xB8\xAD\xE6\x96\x87"}},
    {"qwen2", u::pretokenize_qwen2, true, "e\xCC\x81x", {"e", "\xCC\x81x"}}, // a mark prefixes the next letter
    {"qwen2", u::pretokenize_qwen2, true, "\xF0\x9F\x8E\x89!", {"\xF0\x9F\x8E\x89!"}},
    {"granite", u::pretokenize_granite, true, "12345", {"123", "45"}},
    {"granite", u::pretokenize_granite, true, "!!\n", {"!!", "\n"}},
    {"granite", u::pretokenize_granite, true, "I'm 7", {"I", "'m", " ", "7"}},
    {"tekken", u::pretokenize_tekken, true, "HelloWorld", {"Hello", "World"}},
    {"tekken", u::pretokenize_tekken, true, "a/b", {"a", "/b"}},
    {"tekken", u::pretokenize_tekken, true, "!\n/x", {"!\n/", "x"}},
    {"tekken", u::pretokenize_tekken, true, "HTTPServer", {"HTTPServer"}},
    {"tekken", u::pretokenize_tekken, true, " ABC def", {" ABC", " def"}},
    {"tekken", u::pretokenize_tekken, true, "I'm", {"I", "'m"}},
    {"tekken", u::pretokenize_tekken, true, "12", {"1", "2"}},
    {"tekken",
     u::pretokenize_tekken,
     true,
     "\xC3\x89"
     "COLE",
     {"\xC3\x89", "COLE"}}, // É is both cases
    {"gpt2", u::pretokenize_gpt2, true, "a   b", {"a", " ", " ", " b"}},
    {"gpt2", u::pretokenize_gpt2, true, "I'M", {"I", "'", "M"}},
    {"gpt2", u::pretokenize_gpt2, true, "I'm you're", {"I", "'m", " you", "'re"}},
    {"gpt2", u::pretokenize_gpt2, true, "12345 678", {"12345", " 678"}},
    {"gpt2", u::pretokenize_gpt2, true, "a  ", {"a", "  "}},
    {"gpt2", u::pretokenize_gpt2, true, "hi!!\n\nyo", {"hi", "!!", "\n", "\n", "yo"}},
    {"gpt2", u::pretokenize_gpt2, true, "\n x", {"\n", " x"}},
    {"gpt2_raw_bytes", u::pretokenize_gpt2_raw_bytes, false, "a   b", {"a", " ", " ", " b"}},
    {"gpt2_raw_bytes", u::pretokenize_gpt2_raw_bytes, false, " na\xC3\xAFve", {" na\xC3\xAFve"}},
};

// Short, printable test names.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.rule << ':';
    // The range test works for signed and unsigned char alike: bytes of multi-byte characters fall
    // outside it either way and print as '_'.
    for (char ch : c.text)
        *os << (ch > ' ' && ch < 0x7F ? ch : '_');
}

class Pretokenize : public testing::TestWithParam<Case> {};

TEST_P(Pretokenize, Splits) {
    const Case &c = GetParam();
    // Copied because the parameter is const and the mapping below rewrites the pieces in place.
    Pieces expected = c.expected;
    if (c.mapped)
        for (std::string &p : expected)
            p = byte_mapped(p);
    EXPECT_EQ(c.fn(c.text), expected) << c.rule << " on \"" << c.text << "\"";
}

// Each row becomes its own test, numbered by its position, so inserting a row renumbers the ones
// after it.
INSTANTIATE_TEST_SUITE_P(Table, Pretokenize, testing::ValuesIn(k_cases));

TEST(PretokenizeAll, EmptyAndCoverage) {
    const std::pair<Fn, bool> rules[] = {{u::pretokenize_qwen2, true},
                                         {u::pretokenize_granite, true},
                                         {u::pretokenize_tekken, true},
                                         {u::pretokenize_gpt2, true},
                                         {u::pretokenize_gpt2_raw_bytes, false}};
    // Some literals are split because a hex escape takes in every hex digit that follows: "\xAF"
    // directly before "b" would be read as one longer escape.
    const std::string texts[] = {
        "The quick brown fox's 123 jumps!!\n\n  over\tthe lazy dog...   ",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7 OK? \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
        "9\xC2\xBD \r\n",
        "  leading and trailing  \n",
        "a\xE2\x80\xAF"
        "b\xC2\xA0\xC2\xA0"
        "c/d//e'S'll'x",
    };
    for (const auto &rule : rules) {
        // Empty text must give no pieces at all, not a single empty one.
        EXPECT_TRUE(rule.first("").empty());
        for (const std::string &text : texts) {
            const Pieces pieces = rule.first(text);
            std::string joined;
            for (const std::string &p : pieces) {
                // Checked separately because an empty piece would leave the joined text unchanged
                // and slip past the comparison below.
                EXPECT_FALSE(p.empty());
                joined += p;
            }
            // Nothing may be lost, added or reordered. The map works byte by byte, so joining
            // mapped pieces equals mapping the whole text.
            EXPECT_EQ(joined, rule.second ? byte_mapped(text) : text);
        }
    }
}

} // namespace
