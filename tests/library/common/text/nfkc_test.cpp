// NFKC, case folding and category lookups on the Unicode 15.1 tables.
#include <gtest/gtest.h>

#include <vector>

#include "common/text/nfkc.h"

namespace {

namespace u = velora::unicode;
using Cps = std::vector<uint32_t>;

// Checks Unicode normalisation, case folding and character lookups, first against a
// generated-style table of golden rows and then against small hand-written tables. Inputs and
// results are vectors of code points, not UTF-8, so a failure points at one code point. Folding
// appends to the caller's vector, which is why the loops start each row with an empty one.
struct GoldenCase {
    Cps in, nfkc, fold;
};

const GoldenCase kGolden[] = {
#include "nfkc_golden.inc"
};

TEST(Nfkc, MatchesReferenceNormalisationAndFolding) {
    for (const auto &g : kGolden) {
        EXPECT_EQ(u::nfkc_cps(g.in), g.nfkc) << ::testing::PrintToString(g.in);
        Cps fold;
        // Only the first code point is folded, so `fold` in a golden row describes in[0] alone and
        // `in` must not be empty.
        u::casefold_append(g.in[0], fold);
        EXPECT_EQ(fold, g.fold) << std::hex << g.in[0];
    }
}

TEST(Nfkc, NamedCases) {
    struct Case {
        const char *name;
        Cps in, out;
    };
    // Worked rows: the jamo have leading index 0, vowel index 0 and trailing index 1, giving
    // 0xAC00 + 1 = 0xAC01. In the reordering row 0x323 (class 220) sorts before 0x301 (class 230),
    // then composes with 'e' to 0x1EB9, and the acute stays separate.
    const Case cases[] = {
        {"empty", {}, {}},
        {"ligature", {0xFB01}, {'f', 'i'}},
        {"one half", {0xBD}, {'1', 0x2044, '2'}},
        {"composed A ring stays", {0xC5}, {0xC5}},
        {"A + ring composes", {'A', 0x30A}, {0xC5}},
        {"angstrom sign is a singleton", {0x212B}, {0xC5}},
        {"hangul syllables pass", {0xAC00, 0xAC01}, {0xAC00, 0xAC01}},
        {"jamo compose", {0x1100, 0x1161, 0x11A8}, {0xAC01}},
        {"marks reorder: dot below before acute", {'e', 0x301, 0x323}, {0x1EB9, 0x301}},
        {"excluded composite stays decomposed", {0x958}, {0x915, 0x93C}},
        {"leading mark", {0x301, 'a'}, {0x301, 'a'}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(u::nfkc_cps(c.in), c.out) << c.name;
    }
}

TEST(Nfkc, FoldingCategoriesAndDigits) {
    struct Fold {
        uint32_t cp;
        Cps out;
    };
    // One code point may fold to several (0xDF gives "ss"), and one without a folding is appended
    // unchanged, as 0x4E2D shows.
    const Fold folds[] = {{'A', {'a'}},   {'z', {'z'}},     {0xDF, {'s', 's'}}, {0x130, {'i', 0x307}},
                          {0xC5, {0xE5}}, {0x3A3, {0x3C3}}, {0x4E2D, {0x4E2D}}};
    for (const auto &f : folds) {
        Cps out;
        u::casefold_append(f.cp, out);
        EXPECT_EQ(out, f.out) << std::hex << f.cp;
    }
    // Unassigned code points such as 0x0378 must still get a class, 'C', as does the last valid
    // one, 0x10FFFF.
    const std::pair<uint32_t, char> majors[] = {{0, 'C'},      {'a', 'L'},      {'.', 'P'},    {'+', 'S'},
                                                {' ', 'Z'},    {'5', 'N'},      {0x301, 'M'},  {0x4E2D, 'L'},
                                                {0xFFFD, 'S'}, {0x10FFFF, 'C'}, {0x0378, 'C'}, {0x2044, 'S'}};
    for (const auto &m : majors) {
        EXPECT_EQ(u::major_class(m.first), m.second) << std::hex << m.first;
    }
    EXPECT_TRUE(u::is_py_digit('7'));
    EXPECT_TRUE(u::is_py_digit(0x0663));  // Arabic-Indic three
    EXPECT_TRUE(u::is_py_digit(0xB2));    // superscript two: Numeric_Type Digit
    EXPECT_FALSE(u::is_py_digit(0xBD));   // one half: Numeric
    EXPECT_FALSE(u::is_py_digit(0x4E09)); // ideograph three
    // Class 0 marks a starter, which marks are never reordered across.
    EXPECT_EQ(u::combining_class(0x301), 230u);
    EXPECT_EQ(u::combining_class('a'), 0u);
}

} // namespace
