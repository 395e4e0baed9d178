// Tokenizer: loading the vocabulary keys, decoding and encoding for every vocabulary kind.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text/tokenizer.h"
#include "support/log_capture.h"
#include "tokenizer_fixtures.h"

namespace {

using velora::Tokenizer;
using velora::TokenizerKind;
using velora_test::ByteBpeVocab;
using velora_test::GgufFixture;
using velora_test::load_tokenizer;
using velora_test::LogCapture;
using Ids = std::vector<int32_t>;

// The word-boundary mark of the SentencePiece vocabularies. Decoding turns it into a blank
// wherever it stands in a piece, and the SentencePiece encoder puts one in front of non-blank
// text.
const std::string k_marker = "\xE2\x96\x81"; // U+2581

// ---- load ----

struct LoadCase {
    const char *what;
    std::function<void(GgufFixture &)> setup; // applied over a valid three-piece "unigram" vocabulary
    velora_status status;
    const char *log_line; // error line, or nullptr for none
};

// The count of three pieces matters: the rows for scores and token types are built to be shorter
// than, equal to or longer than it. Adding a piece here changes which of those rows should load.
void base_vocab(GgufFixture &f) {
    f.set_str("tokenizer.ggml.model", "unigram").set_str_array("tokenizer.ggml.tokens", {"<unk>", "a", "b"});
}

// Arrays that run parallel to the tokens must match them in length and element type. With three
// pieces, two scores or four types are refused, while three f32 scores load.
const LoadCase k_load_cases[] = {
    {"valid", [](GgufFixture &) {}, VELORA_OK, nullptr},
    {"model not a string", [](GgufFixture &f) { f.set_i32("tokenizer.ggml.model", 1); }, VELORA_ERR_GGUF_LOAD, nullptr},
    {"unknown model", [](GgufFixture &f) { f.set_str("tokenizer.ggml.model", "wordpiece"); },
     VELORA_ERR_NOT_IMPLEMENTED, nullptr},
    {"pre not a string", [](GgufFixture &f) { f.set_u32("tokenizer.ggml.pre", 2); }, VELORA_ERR_GGUF_LOAD, nullptr},
    {"tokens empty", [](GgufFixture &f) { f.set_str_array("tokenizer.ggml.tokens", {}); }, VELORA_ERR_GGUF_LOAD,
     nullptr},
    {"tokens not strings",
     [](GgufFixture &f) {
         f.set_i32_array("tokenizer.ggml.tokens", {1, 2, 3});
     },
     VELORA_ERR_GGUF_LOAD, nullptr},
    {"scores short",
     [](GgufFixture &f) {
         f.set_f32_array("tokenizer.ggml.scores", {0.f, 1.f});
     },
     VELORA_ERR_GGUF_LOAD, nullptr},
    {"scores not f32",
     [](GgufFixture &f) {
         // The length is right here, so the element type alone causes the refusal.
         f.set_i32_array("tokenizer.ggml.scores", {0, 1, 2});
     },
     VELORA_ERR_GGUF_LOAD, nullptr},
    {"scores fit",
     [](GgufFixture &f) {
         f.set_f32_array("tokenizer.ggml.scores", {0.f, -1.f, -2.f});
     },
     VELORA_OK, nullptr},
    {"types long",
     [](GgufFixture &f) {
         f.set_i32_array("tokenizer.ggml.token_type", {2, 1, 1, 1});
     },
     VELORA_ERR_GGUF_LOAD, nullptr},
    {"types not i32",
     [](GgufFixture &f) {
         // Unsigned elements are refused for this array even with the right length, whereas the
         // scalar id keys accept both i32 and u32, as LoadFillsFields shows.
         f.set_u32_array("tokenizer.ggml.token_type", {2, 1, 1});
     },
     VELORA_ERR_GGUF_LOAD, nullptr},
    {"merges not strings", [](GgufFixture &f) { f.set_i32_array("tokenizer.ggml.merges", {1}); }, VELORA_ERR_GGUF_LOAD,
     nullptr},
    {"merge blank only first",
     [](GgufFixture &f) {
         // The first rule is well formed, so the message must name index 1. In " ab" the blank
         // sits at position 0 and would leave an empty left half, hence it does not count as a
         // separator.
         f.set_str_array("tokenizer.ggml.merges", {"a b", " ab"});
     },
     VELORA_ERR_GGUF_LOAD, "tokenizer.load: merge 1 has no space separator: \" ab\""},
    {"merge empty", [](GgufFixture &f) { f.set_str_array("tokenizer.ggml.merges", {""}); }, VELORA_ERR_GGUF_LOAD,
     "tokenizer.load: merge 0 has no space separator: \"\""},
    {"merge without blank", [](GgufFixture &f) { f.set_str_array("tokenizer.ggml.merges", {"ab"}); },
     VELORA_ERR_GGUF_LOAD, "tokenizer.load: merge 0 has no space separator: \"ab\""},
    {"eos id a string", [](GgufFixture &f) { f.set_str("tokenizer.ggml.eos_token_id", "2"); }, VELORA_ERR_GGUF_LOAD,
     nullptr},
    {"blank id a float", [](GgufFixture &f) { f.set_f32("tokenizer.ggml.blank_token_id", 1.f); }, VELORA_ERR_GGUF_LOAD,
     nullptr},
};

// GoogleTest finds this function by argument-dependent lookup and prints the row's name for the
// parameter instead of a dump of its bytes. It has to stay in the namespace of LoadCase.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.what; }

class TokenizerLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(TokenizerLoad, Status) {
    const LoadCase &c = GetParam();
    GgufFixture f;
    // The base goes in first so that a row's setup can override the model or tokens key; in the
    // opposite order the defaults would win.
    base_vocab(f);
    c.setup(f);
    LogCapture logs;
    Tokenizer tok;
    EXPECT_EQ(load_tokenizer(f, tok), c.status) << c.what;
    if (c.log_line != nullptr) {
        EXPECT_TRUE(logs.has(VELORA_LOG_ERROR, c.log_line)) << c.what;
    } else {
        // A row without a log line demands silence at error level, and that includes the rows that
        // are refused. A new error message in the loader therefore needs its text added to the
        // matching row.
        EXPECT_EQ(logs.count_at(VELORA_LOG_ERROR), 0u) << c.what;
    }
}

// Rows are taken from the array itself, so a new row becomes a new test without any change here.
INSTANTIATE_TEST_SUITE_P(Table, TokenizerLoad, testing::ValuesIn(k_load_cases));

// A null context is an argument error, while a missing model or tokens key counts as a bad file.
// An unrecognised model name gives a third status, covered in the load table.
TEST(Tokenizer, LoadNullContextAndMissingKeys) {
    Tokenizer tok;
    EXPECT_EQ(tok.load(nullptr), VELORA_ERR_INVALID_ARGUMENT);
    GgufFixture no_model;
    no_model.set_str_array("tokenizer.ggml.tokens", {"a"});
    EXPECT_EQ(load_tokenizer(no_model, tok), VELORA_ERR_GGUF_LOAD);
    GgufFixture no_tokens;
    no_tokens.set_str("tokenizer.ggml.model", "gpt2");
    EXPECT_EQ(load_tokenizer(no_tokens, tok), VELORA_ERR_GGUF_LOAD);
}

// Loads one vocabulary with repeated pieces, repeated merge rules and absent keys, then checks
// what each field holds, including the defaults. A second part checks how model names map to
// kinds.
TEST(Tokenizer, LoadFillsFields) {
    GgufFixture f;
    f.set_str("tokenizer.ggml.model", "bpe")
        .set_str_array("tokenizer.ggml.tokens", {"<unk>", "a", "b", "a", "a b c"})
        .set_i32_array("tokenizer.ggml.token_type", {2, 1, 1, 1, 3})
        .set_str_array("tokenizer.ggml.merges", {"a b", "a b c", "a b"})
        .set_i32("tokenizer.ggml.unknown_token_id", 0)
        .set_u32("tokenizer.ggml.eos_token_id", 4)
        .set_i32("tokenizer.ggml.blank_token_id", -7);
    Tokenizer tok;
    ASSERT_EQ(load_tokenizer(f, tok), VELORA_OK);
    EXPECT_EQ(tok.model, "bpe");
    // The default matters later: a raw-bytes vocabulary refuses to encode under this name, so such
    // a file has to name its pre-tokenizer.
    EXPECT_EQ(tok.pre, "qwen2"); // absent key
    EXPECT_EQ(tok.kind, TokenizerKind::sentencepiece);
    EXPECT_EQ(tok.size(), 5u);
    EXPECT_TRUE(tok.scores.empty());
    EXPECT_EQ(tok.find("a"), 1); // a repeated piece keeps its first id
    // The repeated piece keeps its own slot in the id-to-piece direction, so decoding id 3 still
    // works although find returns 1.
    EXPECT_EQ(tok.token(3), "a");
    // Rules split at the first blank; a repeated rule keeps its first rank.
    EXPECT_EQ(tok.merge_ranks.size(), 2u);
    // The key is the left half, the byte 0x1F and the right half. The literal is split because a
    // "b" directly after \x1F would be read as another hex digit of the escape.
    EXPECT_EQ(tok.merge_ranks.at("a\x1F"
                                 "b"),
              0);
    // "a b c" becomes "a" and "b c", since later blanks belong to the right half. The third rule
    // repeats rank 0 and is dropped, which leaves two entries.
    EXPECT_EQ(tok.merge_ranks.at("a\x1F"
                                 "b c"),
              1);
    EXPECT_EQ(tok.unknown_id, 0);
    // An absent id key leaves -1, yet a negative id in the file, such as -7 below, is kept as it
    // stands. Code that tests for a missing id can't rely on -1 being the sole negative value.
    EXPECT_EQ(tok.bos_id, -1);
    EXPECT_EQ(tok.eos_id, 4);
    EXPECT_EQ(tok.blank_id, -7);

    const std::pair<const char *, TokenizerKind> kinds[] = {{"unigram", TokenizerKind::sentencepiece},
                                                            {"gpt2", TokenizerKind::byte_bpe},
                                                            {"char", TokenizerKind::raw_bytes}};
    for (const auto &k : kinds) {
        GgufFixture g;
        g.set_str("tokenizer.ggml.model", k.first).set_str("tokenizer.ggml.pre", "tekken");
        g.set_str_array("tokenizer.ggml.tokens", {"x"});
        Tokenizer t;
        // One piece and no merges are enough to load for each kind. Missing merges show up later,
        // when a byte-level vocabulary is asked to encode.
        ASSERT_EQ(load_tokenizer(g, t), VELORA_OK) << k.first;
        EXPECT_EQ(t.kind, k.second) << k.first;
        EXPECT_EQ(t.pre, "tekken");
    }
}

// Replaces a fully loaded vocabulary with a decode-only one and checks that nothing of the old
// state shows through, then checks how special pieces and vocabulary pieces share the lookup.
TEST(Tokenizer, DecodeOnlyVocabularyAndSpecialPieces) {
    Tokenizer tok;
    Tokenizer::DecodeOnlySpecials specials;
    EXPECT_EQ(tok.load_decode_only_raw_bytes({}, specials), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(tok.pieces.empty());

    GgufFixture f;
    base_vocab(f);
    f.set_i32_array("tokenizer.ggml.token_type", {2, 1, 1}).set_str("tokenizer.ggml.pre", "gpt2");
    // Model, pre-tokenizer name, token types and a special piece are filled first, so that the
    // checks below prove the second load clears them rather than finding them empty from the
    // start.
    ASSERT_EQ(load_tokenizer(f, tok), VELORA_OK);
    tok.add_special_piece("<|old|>", 9);
    // The second and third values are the bos and eos ids. They are accepted although 5 and 6 lie
    // past the four pieces given, so special ids are not checked against the vocabulary size.
    specials = {-1, 5, 6, -1};
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"x", "y", "x", "<|endoftext|>"}, specials), VELORA_OK);
    EXPECT_EQ(tok.kind, TokenizerKind::raw_bytes);
    EXPECT_TRUE(tok.model.empty());
    EXPECT_TRUE(tok.pre.empty());
    EXPECT_TRUE(tok.token_types.empty());
    EXPECT_EQ(tok.find("<|old|>"), -1); // special pieces are emptied
    EXPECT_EQ(tok.find("x"), 0);
    EXPECT_EQ(tok.find("b"), -1);
    EXPECT_EQ(tok.bos_id, 5);
    EXPECT_EQ(tok.eos_id, 6);
    // This kind needs no merge rules to encode, because the piece ids serve as merge ranks.
    EXPECT_TRUE(tok.has_encoder());

    // Special pieces live beside the vocabulary, so their ids may lie far beyond its last piece.
    tok.add_special_piece("<|startoftranscript|>", 50258);
    tok.add_special_piece("<|x|>", 1);
    tok.add_special_piece("<|x|>", 2); // a later registration overwrites
    tok.add_special_piece("y", 40);    // the vocabulary wins over special pieces
    EXPECT_EQ(tok.find("<|startoftranscript|>"), 50258);
    EXPECT_EQ(tok.find("<|x|>"), 2);
    EXPECT_EQ(tok.find("y"), 1);
    EXPECT_EQ(tok.find("nope"), -1);
}

// Type 2 marks an unknown piece and type 3 a control piece; both are strippable. Type 4 is
// neither. The ids past either end answer false and give an empty piece instead of failing.
TEST(Tokenizer, TokenTypesAndStrippable) {
    GgufFixture f;
    f.set_str("tokenizer.ggml.model", "unigram")
        .set_str_array("tokenizer.ggml.tokens", {"<unk>", "<s>", "a", "<mask>", "b"})
        .set_i32_array("tokenizer.ggml.token_type", {2, 3, 1, 4, 1})
        .set_i32("tokenizer.ggml.unknown_token_id", 4);
    Tokenizer tok;
    ASSERT_EQ(load_tokenizer(f, tok), VELORA_OK);
    struct Row {
        int32_t id;
        bool control, unknown, strippable;
        const char *piece;
    };
    // Row 4 separates two notions: "b" has the ordinary type 1, so is_unknown says false, but it
    // is the configured unknown id and is therefore strippable.
    const Row rows[] = {{0, false, true, true, "<unk>"}, {1, true, false, true, "<s>"},
                        {2, false, false, false, "a"},   {3, false, false, false, "<mask>"},
                        {4, false, false, true, "b"}, // the unknown id
                        {5, false, false, false, ""},    {-1, false, false, false, ""}};
    for (const Row &r : rows) {
        EXPECT_EQ(tok.is_control(r.id), r.control) << r.id;
        EXPECT_EQ(tok.is_unknown(r.id), r.unknown) << r.id;
        EXPECT_EQ(tok.is_strippable_special(r.id), r.strippable) << r.id;
        EXPECT_EQ(tok.token(r.id), r.piece) << r.id;
    }
    // Comparing addresses shows that token returns a reference to one lasting object for ids out
    // of range, not to a temporary.
    EXPECT_EQ(&tok.token(-1), &tok.token(99)); // one shared empty string

    // Without token types only the unknown piece and the unknown id are strippable.
    GgufFixture g;
    // "<unk>" sits at id 1 rather than 0, so a match by position would fail the check. "<s>" shows
    // that a piece's control-like spelling does not make it strippable when types are absent.
    g.set_str("tokenizer.ggml.model", "unigram").set_str_array("tokenizer.ggml.tokens", {"a", "<unk>", "<s>"});
    Tokenizer untyped;
    ASSERT_EQ(load_tokenizer(g, untyped), VELORA_OK);
    EXPECT_TRUE(untyped.is_strippable_special(1));
    EXPECT_FALSE(untyped.is_strippable_special(2));
    EXPECT_FALSE(untyped.is_control(2));
    EXPECT_FALSE(untyped.is_unknown(1));
}

// has_encoder speaks for encode alone. A byte-level vocabulary needs merges for it, and a
// SentencePiece one answers false even with merges, since its text goes through
// encode_sentencepiece_bpe.
TEST(Tokenizer, HasEncoder) {
    Tokenizer empty;
    EXPECT_FALSE(empty.has_encoder());
    ByteBpeVocab with_merges;
    with_merges.merges = {{"a", "b"}};
    Tokenizer a;
    ASSERT_EQ(with_merges.load(a), VELORA_OK);
    EXPECT_TRUE(a.has_encoder());
    ByteBpeVocab no_merges;
    Tokenizer b;
    ASSERT_EQ(no_merges.load(b), VELORA_OK);
    EXPECT_FALSE(b.has_encoder());
    GgufFixture f;
    base_vocab(f);
    f.set_str_array("tokenizer.ggml.merges", {"a b"});
    Tokenizer sp;
    ASSERT_EQ(load_tokenizer(f, sp), VELORA_OK);
    EXPECT_FALSE(sp.has_encoder());
}

// ---- decode ----

TEST(Tokenizer, DecodeSentencePiece) {
    GgufFixture f;
    // Pieces 1, 6 and 7 stand for single bytes: "<0x", two hex digits in either case, ">". The
    // capital X, the digit G and the single digit in pieces 2, 3 and 8 break that form, so these
    // are ordinary text.
    f.set_str("tokenizer.ggml.model", "unigram")
        .set_str_array("tokenizer.ggml.tokens", {"<unk>", "<0x41>", "<0X41>", "<0xG1>", k_marker + "hello",
                                                 "wor" + k_marker + "ld", "<0xC3>", "<0xa9>", "<0x4>", "<s>"})
        .set_i32_array("tokenizer.ggml.token_type", {2, 6, 1, 1, 1, 1, 6, 6, 1, 3});
    Tokenizer tok;
    ASSERT_EQ(load_tokenizer(f, tok), VELORA_OK);
    // Byte pieces are joined before they mean anything: ids 6 and 7 give C3 and A9, together one
    // character. The vocabulary has ten pieces, so id 10 is the first one out of range.
    const std::pair<Ids, std::string> cases[] = {
        {{1}, "A"},           {{2}, "<0X41>"},
        {{3}, "<0xG1>"},      {{8}, "<0x4>"},
        {{4}, " hello"},      {{4, 5}, " hellowor ld"},
        {{6, 7}, "\xC3\xA9"}, {{-1, 4, 10, 1}, " helloA"}, // out-of-range ids are skipped
        {{0, 9}, "<unk><s>"},                              // control and unknown pieces decode as they are
    };
    for (const auto &c : cases)
        EXPECT_EQ(tok.decode(c.first), c.second);
    EXPECT_EQ(tok.decode(nullptr, 3), "");
    // A valid pointer isolates the count: zero and negative counts give an empty string without
    // reading the ids.
    const int32_t one = 1;
    EXPECT_EQ(tok.decode(&one, 0), "");
    EXPECT_EQ(tok.decode(&one, -1), "");
}

TEST(Tokenizer, DecodeByteLevelAndRawBytes) {
    ByteBpeVocab v;
    // There are no merges, so these pieces follow the 256 byte characters directly and get the ids
    // 256 to 259.
    v.extra = {"<|endoftext|>",
               "\xE4\xB8\xAD"
               "x",
               "\xC4",
               "\xC4"
               "A\xC5\x83"};
    Tokenizer tok;
    ASSERT_EQ(v.load(tok), VELORA_OK);
    // U+0120 is the character that stands for a blank. The plain 'h' and 'i' work as ids because
    // the first 256 ids equal the byte values.
    EXPECT_EQ(tok.decode({tok.find("\xC4\xA0"), 'h', 'i'}), " hi");
    EXPECT_EQ(tok.decode({256}), "<|endoftext|>");
    // A character outside the byte map, and a cut-off sequence, are appended as their own bytes.
    EXPECT_EQ(tok.decode({257}), "\xE4\xB8\xAD"
                                 "x");
    EXPECT_EQ(tok.decode({258}), "\xC4");
    // The lead byte C4 announces two bytes, so "A" is taken with it. That pair is not in the byte
    // map and is copied unchanged, and the following C5 83 is U+0143, which maps back to AD.
    EXPECT_EQ(tok.decode({259}), "\xC4"
                                 "A\xAD"); // a lead byte without its continuation takes the next byte

    Tokenizer raw;
    // Raw pieces are joined without any mapping, so a zero byte and a character split over two
    // pieces both survive. The explicit length keeps the zero byte, which a plain literal would
    // end at. Id 5 below is out of range and skipped.
    ASSERT_EQ(raw.load_decode_only_raw_bytes({"a", std::string("\0", 1), "\xC3", "\xA9", " b"}, {}), VELORA_OK);
    EXPECT_EQ(raw.decode({0, 1, 2, 3, 4, 5}), std::string("a\0\xC3\xA9 b", 6));
}

// ---- encode: byte-level BPE ----

Ids ids_of(const Tokenizer &tok, const std::vector<std::string> &plain_pieces) {
    Ids out;
    for (const std::string &p : plain_pieces)
        out.push_back(tok.find(velora_test::byte_chars(p)));
    return out;
}

TEST(TokenizerByteBpe, MergesByRankThenLeftFirst) {
    ByteBpeVocab v;
    // The position in this list is the rank, and the lowest rank that applies goes first. The rule
    // for " t" and "he" stands before the one that builds "he", so it has to wait for a higher
    // rank.
    v.merges = {{"b", "c"}, {"a", "b"}, {"a", "a"}, {" ", "t"}, {" t", "he"}, {"h", "e"}};
    Tokenizer tok;
    ASSERT_EQ(v.load(tok), VELORA_OK);
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"abc", {"a", "bc"}}, // rank 0 ("b c") beats rank 1 ("a b")
        {"ab", {"ab"}},
        {"aaa", {"aa", "a"}}, // equal ranks: the left pair first
        {"aaaa", {"aa", "aa"}},
        {" the", {" the"}}, // " t" (3), then "h e" (5) before " t"+"he" (4) can apply
        {"xabc", {"x", "a", "bc"}},
    };
    for (const auto &c : cases) {
        Ids ids;
        ASSERT_EQ(tok.encode(c.first, ids), VELORA_OK) << c.first;
        EXPECT_EQ(ids, ids_of(tok, c.second)) << c.first;
    }
}

TEST(TokenizerByteBpe, RoundTripsEveryPreTokenizer) {
    // The last text contains a zero byte, so its length of 15 is given explicitly; a conversion
    // from the bare literal would stop before it.
    const std::string texts[] = {
        "Hello, world! It's 2024.\n\n  Tabs\tand  spaces   ",
        "na\xC3\xAFve caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
        "\xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
        std::string("ctrl\x01\x7F bytes\r\n\0", 15),
    };
    for (const char *pre : {"gpt2", "qwen2", "granite", "tekken", ""}) {
        ByteBpeVocab v;
        v.pre = pre;
        // The last two rules join bytes of multi-byte characters. E6 97 is just part of a
        // three-byte character, so that piece is no valid UTF-8 by itself and the round trip
        // depends on decode joining bytes across pieces.
        v.merges = {{"H", "e"}, {"l", "l"}, {"He", "ll"}, {" ", "w"}, {"\xC3", "\xA9"}, {"\xE6", "\x97"}};
        Tokenizer tok;
        ASSERT_EQ(v.load(tok), VELORA_OK);
        // Clearing the field by hand is needed because write_to leaves out an empty name and the
        // loader then fills in "qwen2".
        if (std::string(pre).empty()) tok.pre.clear(); // an empty name takes qwen2 silently
        for (const std::string &text : texts) {
            LogCapture logs;
            Ids ids;
            ASSERT_EQ(tok.encode(text, ids), VELORA_OK) << pre;
            EXPECT_EQ(tok.decode(ids), text) << pre;
            // No log line at any level is expected, which separates these names from the unknown
            // one that falls back with a warning.
            EXPECT_EQ(logs.lines().size(), 0u);
        }
        Ids ids;
        ASSERT_EQ(tok.encode("Hello", ids), VELORA_OK);
        // "He" (0), "ll" (1), then "Hell" (2); no rule takes the "o".
        EXPECT_EQ(ids, ids_of(tok, {"Hell", "o"})) << pre;
    }
}

TEST(TokenizerByteBpe, UnknownPreTokenizerFallsBackWithWarning) {
    ByteBpeVocab v;
    v.pre = "llama-bpe";
    v.merges = {{"'", "M"}};
    Tokenizer tok;
    ASSERT_EQ(v.load(tok), VELORA_OK);
    // Capturing starts after the load, so the expected warning must come from encode. The fallback
    // still returns success, and the log is the sign of it.
    LogCapture logs;
    Ids ids;
    ASSERT_EQ(tok.encode("I'M", ids), VELORA_OK);
    EXPECT_EQ(ids, ids_of(tok, {"I", "'M"})); // the qwen2 contraction; gpt2 would give "'" and "M"
    EXPECT_TRUE(logs.has(VELORA_LOG_WARNING,
                         "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2"));
}

TEST(TokenizerByteBpe, FallbackToCharactersAndMissingPieces) {
    // The merge "x y" yields no piece: its symbol falls back to the ids of its characters.
    GgufFixture f;
    // Written by hand because ByteBpeVocab adds the result of each merge as a piece and includes
    // the 256 byte characters, so neither situation tested here could arise with it.
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", "gpt2")
        .set_str_array("tokenizer.ggml.tokens", {"x", "y", "\xC4\xA0", "Q"})
        .set_str_array("tokenizer.ggml.merges", {"x y"});
    Tokenizer tok;
    ASSERT_EQ(load_tokenizer(f, tok), VELORA_OK);
    // The stale value shows that encode clears its output before adding ids. "xy" gives 0 and 1
    // through the fallback, then the blank gives 2 and "x" gives 0.
    Ids ids = {99};
    ASSERT_EQ(tok.encode("xy x", ids), VELORA_OK);
    EXPECT_EQ(ids, (Ids{0, 1, 2, 0}));

    LogCapture logs;
    EXPECT_EQ(tok.encode("xz", ids), VELORA_ERR_GGUF_LOAD);
    // A caller must look at the status before using the ids, since a failed call can leave a
    // partial result.
    EXPECT_EQ(ids, (Ids{0})); // ids emitted before the failure stay
    EXPECT_TRUE(logs.has(VELORA_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"z\")"));
}

// Refusals come in two forms: a status for a vocabulary that can't encode, and an exception for
// text that is not valid UTF-8. Callers have to handle both.
TEST(TokenizerByteBpe, RefusesWhatItCannotEncode) {
    ByteBpeVocab no_merges;
    Tokenizer tok;
    ASSERT_EQ(no_merges.load(tok), VELORA_OK);
    LogCapture logs;
    Ids ids = {1};
    EXPECT_EQ(tok.encode("abc", ids), VELORA_ERR_GGUF_LOAD);
    // The old content is dropped even when the vocabulary is refused.
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(logs.has(VELORA_LOG_ERROR, "tokenizer.encode: \"gpt2\" tokenizer loaded without "
                                           "tokenizer.ggml.merges; encode unavailable"));

    GgufFixture f;
    base_vocab(f);
    Tokenizer sp;
    ASSERT_EQ(load_tokenizer(f, sp), VELORA_OK);
    EXPECT_EQ(sp.encode("a", ids), VELORA_ERR_NOT_IMPLEMENTED);

    ByteBpeVocab v;
    v.merges = {{"a", "b"}};
    Tokenizer bpe;
    ASSERT_EQ(v.load(bpe), VELORA_OK);
    EXPECT_EQ(bpe.encode("", ids), VELORA_OK);
    EXPECT_TRUE(ids.empty());
    // The first text ends inside a two-byte sequence. The second is well formed in its bits but
    // stands for U+110000, just past the last code point.
    EXPECT_THROW(bpe.encode("ab\xC3", ids), std::invalid_argument);
    EXPECT_THROW(bpe.encode("\xF4\x90\x80\x80", ids), std::invalid_argument);
}

// ---- encode: raw bytes ----

// Single bytes a-z and blank, then longer pieces; the id is the rank.
std::vector<std::string> raw_vocab() {
    std::vector<std::string> v;
    for (char c = 'a'; c <= 'z'; ++c)
        v.emplace_back(1, c);
    v.emplace_back(" ");
    for (const char *p : {"he", " h", "ll", "hell", " hell", "hello", "lo", "o w"})
        v.emplace_back(p);
    return v;
}

TEST(TokenizerRawBytes, MergesByPieceId) {
    GgufFixture f;
    // The pre-tokenizer has to be named, because the default "qwen2" is refused for this kind.
    f.set_str("tokenizer.ggml.model", "char").set_str("tokenizer.ggml.pre", "gpt2");
    f.set_str_array("tokenizer.ggml.tokens", raw_vocab());
    Tokenizer tok;
    ASSERT_EQ(load_tokenizer(f, tok), VELORA_OK);
    Ids ids;
    ASSERT_EQ(tok.encode("hello", ids), VELORA_OK);
    EXPECT_EQ(ids, (Ids{tok.find("hello")})); // he, ll, hell, hello
    EXPECT_EQ(tok.decode(ids), "hello");
    ASSERT_EQ(tok.encode("lol hello", ids), VELORA_OK);
    // In the second pre-token " hell" (31) is formed before "hello" (32) gets its turn, which
    // leaves the "o" alone. The first word gives "lo" (33) and a single "l".
    EXPECT_EQ(ids, (Ids{tok.find("lo"), tok.find("l"), tok.find(" hell"), tok.find("o")}));
    // "he" (27) merges before " h" (28), which then no longer fits: " hell" forms from " " + "hell".
    // Pre-tokens bound the merges: "o w" spans two pre-tokens and is never formed.
    ASSERT_EQ(tok.encode("lo w", ids), VELORA_OK);
    EXPECT_EQ(ids, (Ids{tok.find("lo"), tok.find(" "), tok.find("w")}));

    LogCapture logs;
    EXPECT_EQ(tok.encode("hi!", ids), VELORA_ERR_GGUF_LOAD);
    // As with byte-level BPE, the ids found before the missing byte remain in the output.
    EXPECT_EQ(ids, (Ids{tok.find("h"), tok.find("i")}));
    EXPECT_TRUE(logs.has(VELORA_LOG_ERROR, "tokenizer.encode: byte 0x21 not in vocab"));
}

TEST(TokenizerRawBytes, PreTokenizerMustBeGpt2OrEmpty) {
    GgufFixture f;
    f.set_str("tokenizer.ggml.model", "char").set_str_array("tokenizer.ggml.tokens", raw_vocab());
    Tokenizer tok;
    ASSERT_EQ(load_tokenizer(f, tok), VELORA_OK);
    ASSERT_EQ(tok.pre, "qwen2");
    LogCapture logs;
    Ids ids = {5};
    EXPECT_EQ(tok.encode("hello", ids), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(
        logs.has(VELORA_LOG_ERROR, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"));

    // The same pieces installed as a decode-only vocabulary (no pre-tokenizer name) encode.
    Tokenizer decode_only;
    // This load leaves the pre-tokenizer name empty, which the raw-bytes encoder accepts, so the
    // same pieces now work.
    ASSERT_EQ(decode_only.load_decode_only_raw_bytes(raw_vocab(), {}), VELORA_OK);
    ASSERT_EQ(decode_only.encode("hello", ids), VELORA_OK);
    EXPECT_EQ(ids, (Ids{decode_only.find("hello")}));
    EXPECT_EQ(decode_only.encode("", ids), VELORA_OK);
    EXPECT_TRUE(ids.empty());

    Tokenizer none;
    EXPECT_EQ(none.load_decode_only_raw_bytes({}, {}), VELORA_ERR_INVALID_ARGUMENT);
    // The kind is set by hand because the refused load installs nothing. Encoding with no pieces
    // then fails with a status.
    none.kind = TokenizerKind::raw_bytes;
    EXPECT_EQ(none.encode("a", ids), VELORA_ERR_GGUF_LOAD);
}

TEST(TokenizerRawBytes, RoundTripsWithEveryByte) {
    // A whisper-like decode-only vocabulary: all 256 bytes and some multi-byte pieces, then specials.
    std::vector<std::string> v;
    // One piece per byte value guarantees that any byte has an id, so no text can hit the
    // missing-byte error.
    for (int b = 0; b < 256; ++b)
        v.emplace_back(1, static_cast<char>(b));
    for (const char *p : {" t", "he", " the", "\xC3\xA9", " c", " ca", " caf", "\xE6\x97", "\xE6\x97\xA5"})
        v.emplace_back(p);
    v.emplace_back("<|endoftext|>");
    // The last piece's id, 265: 256 single bytes and nine longer pieces come before it.
    const auto eot = static_cast<int32_t>(v.size() - 1);
    Tokenizer tok;
    ASSERT_EQ(tok.load_decode_only_raw_bytes(v, {-1, eot, eot, -1}), VELORA_OK);
    const char raw[] = "the caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89\t\0x";
    // Subtracting one drops the literal's terminator but keeps the zero byte inside the text,
    // where a conversion from char pointer would stop.
    const std::string text(raw, sizeof raw - 1);
    Ids ids;
    ASSERT_EQ(tok.encode(text, ids), VELORA_OK);
    EXPECT_EQ(tok.decode(ids), text);
    // The text starts without a blank, so " the" can't match and "t" and "he" remain. Then " caf"
    // grows through " c" and " ca", while C3 A9 joins into its own piece.
    EXPECT_EQ(ids.at(0), tok.find("t"));
    EXPECT_EQ(ids.at(1), tok.find("he"));
    EXPECT_EQ(ids.at(2), tok.find(" caf"));
    EXPECT_EQ(ids.at(3), tok.find("\xC3\xA9"));
}

// ---- encode: SentencePiece ----

class SentencePiece : public testing::Test {
  protected:
    void SetUp() override {
        // Single characters first, merged pieces after them, so ids order the merges.
        pieces_ = {"<unk>",
                   "<s>",
                   "</s>",
                   k_marker,
                   "a",
                   "b",
                   "c",
                   "d",
                   "f",
                   "i",
                   "l",
                   "A",
                   ".",
                   "h",
                   "e",
                   "o",
                   k_marker + "h",
                   "he",
                   "ll",
                   k_marker + "he",
                   "llo",
                   k_marker + "hello",
                   k_marker + "ab",
                   k_marker + "a",
                   "fi",
                   k_marker + "c",
                   "el"};
        // Type 1 is an ordinary piece. Ids 0 to 2 and 25 are then changed by index, so inserting a
        // piece before one of them means moving these numbers too.
        std::vector<int32_t> types(pieces_.size(), 1);
        types[0] = 2;
        types[1] = types[2] = 3;
        types[25] = 3; // "▁c" is a control piece and never used
        GgufFixture f;
        f.set_str("tokenizer.ggml.model", "unigram")
            .set_str_array("tokenizer.ggml.tokens", pieces_)
            .set_i32_array("tokenizer.ggml.token_type", types);
        ASSERT_EQ(load_tokenizer(f, tok_), VELORA_OK);
    }
    // Looks the pieces up as plain UTF-8, without the byte-character step of the free function of
    // the same name, which it hides within this fixture.
    Ids ids_of(const std::vector<std::string> &pieces) const {
        Ids out;
        for (const std::string &p : pieces)
            out.push_back(tok_.find(p));
        return out;
    }
    // The range is first inclusive and end exclusive, and an end of -1 sets no upper limit. The
    // stale 12345 checks that the output is cleared. EXPECT is used since ASSERT can't stand in a
    // function that returns a value.
    Ids encode(const std::string &text, bool collapse, int32_t first = 0, int32_t end = -1) const {
        Ids out = {12345};
        EXPECT_EQ(tok_.encode_sentencepiece_bpe(text, out, first, end, collapse), VELORA_OK) << text;
        return out;
    }
    std::vector<std::string> pieces_;
    Tokenizer tok_;
};

// The lowest piece id among the possible merges goes first, whatever order the pieces were built
// in.
TEST_F(SentencePiece, MergesByLowestId) {
    // ▁h (16), ll (18), ▁he (19), llo (20), ▁hello (21).
    EXPECT_EQ(encode("hello", false), ids_of({k_marker + "hello"}));
    // "▁a" (23) has to form before "▁ab" (22) becomes possible, so a result may have a lower id
    // than the part it was made from.
    EXPECT_EQ(encode("ab", false), ids_of({k_marker + "ab"}));
    EXPECT_EQ(encode("ell", false), ids_of({k_marker, "e", "ll"})); // "ll" (18) before "el" (26)
    EXPECT_EQ(encode("lll", false), ids_of({k_marker, "ll", "l"})); // equal ids: the left pair
    EXPECT_EQ(encode("c", false), ids_of({k_marker, "c"}));         // the control piece "▁c" is not used
    EXPECT_EQ(encode("", true), Ids{});
    // Blanks that collapse to nothing give no ids, not even the leading mark.
    EXPECT_EQ(encode("  \t ", true), Ids{});
}

TEST_F(SentencePiece, CollapseSpaces) {
    const std::string m = k_marker;
    // Collapsing drops blanks at both ends and shrinks the inner run to one mark; the leading mark
    // then joins the "a".
    EXPECT_EQ(encode("  ad  da ", true), ids_of({m + "a", "d", m, "d", "a"}));
    // Without collapsing, the added mark and two blanks make three marks, of which the last joins
    // "a". The trailing blank keeps its own mark.
    EXPECT_EQ(encode("  ad  da ", false), ids_of({m, m, m + "a", "d", m, m, "d", "a", m}));
}

TEST_F(SentencePiece, FoldsCharacters) {
    const std::string m = k_marker;
    // Folding happens before merging, so the ligature becomes "f" and "i" and then the piece "fi".
    // Tab, newline, carriage return and the wide blanks become marks even with collapsing off.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"\xEF\xAC\x81", {m, "fi"}},          // U+FB01 ligature
        {"\xEF\xBC\xA1", {m, "A"}},           // U+FF21 full-width A
        {"\xE2\x80\xA6", {m, ".", ".", "."}}, // U+2026 ellipsis
        {"a\tb\nc\rd", {m + "a", m, "b", m, "c", m, "d"}},
        {"a\xC2\xA0"
         "b\xE3\x80\x80"
         "d",
         {m + "a", m, "b", m, "d"}}, // U+00A0, U+3000
    };
    for (const auto &c : cases)
        EXPECT_EQ(encode(c.first, false), ids_of(c.second)) << c.first;
}

TEST_F(SentencePiece, UnknownRunsEmitOneId) {
    const std::string m = k_marker;
    // "x" and "y" have no pieces and share a single unknown id, and "b" after them is still found.
    // Id 0 is used although the fixture sets no unknown-id key.
    EXPECT_EQ(encode("axyb", false), (Ids{tok_.find(m + "a"), 0, tok_.find("b")}));
    EXPECT_EQ(encode("\xFF\xFE\x80", false), (Ids{tok_.find(m), 0})); // malformed bytes never throw
    EXPECT_EQ(encode("<s>", false), (Ids{tok_.find(m), 0}));          // control pieces are not matched
}

TEST_F(SentencePiece, IdRange) {
    // Only ids 3..15: no merged pieces, and the unknown piece lies outside the range.
    Ids out;
    // "z" has no piece and needs an unknown id, but id 0 is outside 3 to 15, so the call fails
    // instead of emitting an id beyond the range.
    EXPECT_EQ(tok_.encode_sentencepiece_bpe("hez", out, 3, 16, true), VELORA_ERR_GGUF_LOAD);
    tok_.unknown_id = 7;
    // The configured id 7 lies inside the range and now stands in for "z". "he" (17) and "▁h" (16)
    // are out of range, so the characters stay separate.
    EXPECT_EQ(encode("hez", true, 3, 16), (Ids{3, tok_.find("h"), tok_.find("e"), 7}));
    // A negative start takes in id 0, and the unknown piece there is preferred to the configured
    // 7.
    EXPECT_EQ(encode("hez", true, -4, 16), (Ids{3, tok_.find("h"), tok_.find("e"), 0}));
    // An end past the vocabulary behaves like no limit.
    EXPECT_EQ(encode("he", true, 0, 1000), encode("he", true));
}

TEST_F(SentencePiece, RoundTripAndRefusals) {
    const Ids ids = encode(" hello  ab ", true);
    // The leading blank comes from the first mark and would appear without one in the input. The
    // doubled and trailing blanks are lost to collapsing, so the round trip is not exact.
    EXPECT_EQ(tok_.decode(ids), " hello ab");
    ByteBpeVocab v;
    Tokenizer bpe;
    ASSERT_EQ(v.load(bpe), VELORA_OK);
    Ids out = {1};
    EXPECT_EQ(bpe.encode_sentencepiece_bpe("a", out, 0, -1, true), VELORA_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(out.empty());
}

} // namespace
