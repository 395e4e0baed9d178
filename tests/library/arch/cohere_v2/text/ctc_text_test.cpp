// Transcript words for the CTC alphabet: normalisation, the script test and the label mapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/cohere_v2/text/ctc_text.h"
#include "arch/cohere_v2/text/text_processor.h"
#include "text_fixture.h"

namespace {

using velora::cohere_v2::is_chinese_or_japanese_script;
using velora::cohere_v2::normalize_ctc_text;

TEST(NormalizeCtcText, SpacedLanguages) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Hello,", "hello"},
        {"3.5", "3.5"},
        {".5", "5"},
        {"5.", "5"},
        {"A  B", "a b"},
        {"a , b", "a  b"}, // the dropped comma ends the white-space run
        {" \t lead and trail \xE3\x80\x80", "lead and trail"},
        {"\xEF\xAC\x81", "fi"},   // ligature
        {"\xC2\xBD", "12"},       // 1, fraction slash (dropped), 2
        {"\xC3\x85", "\xC3\xA5"}, // Å folds to å
        {"STRA\xC3\x9F"
         "E",
         "strasse"},                                       // full folding
        {"\xEA\xB0\x80", "\xEA\xB0\x80"},                  // Hangul passes
        {"\xD9\xA3\xD9\xAB\xD9\xA4", "\xD9\xA3.\xD9\xA4"}, // Arabic decimal separator between digits
        {"!?", ""},
        {"a\x01"
         "b\x7F",
         "ab"},
        {"\xFF"
         "a",
         "a"},                              // malformed: U+FFFD is a symbol
        {"\xEF\xBC\xA1\xEF\xBC\xA2", "ab"}, // fullwidth
    };
    for (const auto &c : cases) {
        EXPECT_EQ(normalize_ctc_text(c.in, true, "en"), c.out) << c.in;
    }
    // The language code is used as given: "auto" follows the spaced rules.
    EXPECT_EQ(normalize_ctc_text("\xE4\xB8\xAD \xE6\x96\x87.", true, "auto"), "\xE4\xB8\xAD \xE6\x96\x87");
}

TEST(NormalizeCtcText, NoSpaceLanguages) {
    for (const char *lang : {"ja", "zh"}) {
        EXPECT_EQ(normalize_ctc_text("\xE4\xB8\xAD \xE6\x96\x87.", true, lang), "\xE4\xB8\xAD\xE6\x96\x87.");
        EXPECT_EQ(normalize_ctc_text(".A B\xE3\x80\x82", true, lang), ".ab");
    }
}

TEST(ScriptTest, HanAndKanaMajority) {
    struct Case {
        std::string in;
        bool cjk;
    };
    const Case cases[] = {
        {"", false},
        {"123, 456!", false},
        {"\xE4\xB8\xAD\xE6\x96\x87", true},
        {"ab\xE3\x81\x82\xE3\x81\x84", false}, // as many Latin letters as kana
        {"a\xE3\x81\x82\xE3\x81\x84", true},
        {"\xE4\xB8\xAD\xE6\x96\x87 hello world", false},
        {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", false}, // Hangul letters are not counted as CJK
        {"\xEF\xBD\xB1\xEF\xBD\xB2 1", true},            // half-width katakana
    };
    for (const auto &c : cases) {
        EXPECT_EQ(is_chinese_or_japanese_script(c.in), c.cjk) << c.in;
    }
}

TEST(MapToCtcLabels, WordsFollowWordStartPieces) {
    using cohere_v2_text_fixture::base_vocab;
    const std::string M = "\xE2\x96\x81";
    auto v = base_vocab();
    // Labels: letters a.. are their alphabet index; "▁" has none; "▁x" lies outside the CTC vocabulary.
    v.labels[v.id(M + "x")] = -2;
    v.add(",");
    v.add("!");
    const velora::cohere_v2::TextProcessor tp = v.load();
    std::vector<velora::cohere_v2::CtcWord> words;
    bool outside = true;

    tp.map_to_ctc_labels("ab cd, dc", "en", words, outside);
    EXPECT_FALSE(outside);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].text, "ab");
    EXPECT_EQ(words[1].text, "cd,");
    EXPECT_EQ(words[2].text, "dc");
    // "ab" re-encodes as the single piece ▁ab, which has no label of its own.
    EXPECT_TRUE(words[0].labels.empty());
    EXPECT_EQ(words[2].labels, (std::vector<int32_t>{3, 2}));

    // Pieces without a word-start mark join the last word; every piece is a word for ja and zh.
    tp.map_to_ctc_labels("dca", "en", words, outside);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].labels, (std::vector<int32_t>{3, 2, 0}));
    tp.map_to_ctc_labels("dca", "ja", words, outside);
    ASSERT_EQ(words.size(), 4u); // ▁, d, c, a
    EXPECT_EQ(words[0].text, "");
    EXPECT_EQ(words[1].labels, (std::vector<int32_t>{3}));

    // A word of punctuation only is kept, without labels; an outside piece raises the flag.
    tp.map_to_ctc_labels("!! x", "en", words, outside);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, "!!");
    EXPECT_TRUE(words[0].labels.empty());
    EXPECT_TRUE(outside);
}

} // namespace
