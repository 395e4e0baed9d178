// The cohere_v2 text processor: loading refusals, normalisation, BPE, special pieces, decoding.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/cohere_v2/text/text_processor.h"
#include "support/log_capture.h"
#include "text_fixture.h"

namespace {

using cohere_v2_text_fixture::base_vocab;
using cohere_v2_text_fixture::build_charsmap;
using cohere_v2_text_fixture::Vocab;
using velora::cohere_v2::py_strip;
using velora::cohere_v2::TextProcessor;

// UTF-8 for U+2581, the mark that stands for a space in pieces; the expected strings below are
// built from it.
const std::string M = "\xE2\x96\x81";

// Each case spoils one thing in a sound vocabulary and expects load() to return the GGUF error and
// to log exactly that cause. The whole message is compared, so rewording one in the loader means
// changing it here too.
TEST(TextProcessorLoad, RefusalsNameTheirCause) {
    struct Case {
        const char *message;
        std::function<void(Vocab &)> edit;
    };
    // The edits sit just past a limit where there is one: unknown_id equal to the token count is
    // the first index outside the list, and label -3 comes right after the accepted sentinels -1
    // and -2. The token case clears all three arrays together, so that their lengths still agree.
    const Case cases[] = {
        {"tokenizer.ggml.tokens missing or not a string array",
         [](Vocab &v) { v.tokens.clear(), v.types.clear(), v.labels.clear(); }},
        {"tokenizer.ggml.token_type missing or not int32[n_tokens]", [](Vocab &v) { v.types.pop_back(); }},
        {"stt.cohere_v2.ctc.token_to_label missing or not int32[n_tokens]", [](Vocab &v) { v.labels.pop_back(); }},
        {"stt.cohere_v2.ctc.token_to_label holds an unknown sentinel", [](Vocab &v) { v.labels[3] = -3; }},
        {"tokenizer.ggml.unknown_token_id missing or out of range",
         [](Vocab &v) { v.unknown_id = static_cast<uint32_t>(v.tokens.size()); }},
        {"tokenizer.ggml.merges entry without a space", [](Vocab &v) { v.merges.push_back("ab"); }},
        {"tokenizer.ggml.merges entry outside the vocabulary", [](Vocab &v) { v.merges.push_back("a q"); }},
        {"duplicate token in tokenizer.ggml.tokens", [](Vocab &v) { v.add("a"); }},
        {"empty special token", [](Vocab &v) { v.add("", 3); }},
        {"precompiled charsmap too short",
         [](Vocab &v) {
             // Three bytes cannot hold the four-byte size field that opens the map.
             v.charsmap = {4, 0, 0};
         }},
        {"precompiled charsmap: trie size out of range",
         [](Vocab &v) {
             // The size field is complete but announces a trie of 0 bytes. The next case announces
             // 8 bytes with only 4 behind the field, which is the upper side of the same check.
             v.charsmap = {0, 0, 0, 0};
         }},
        {"precompiled charsmap: trie size out of range", [](Vocab &v) { v.charsmap = {8, 0, 0, 0, 0, 0, 0, 0}; }},
        {"precompiled charsmap: normalized strings are not UTF-8",
         [](Vocab &v) { v.charsmap = {4, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x80}; }},
    };
    for (const auto &c : cases) {
        // A new vocabulary for each case keeps one edit from causing the refusal expected of the
        // next.
        Vocab v = base_vocab();
        c.edit(v);
        // write() is used instead of Vocab::load(), which would turn the refusal into an exception
        // and hide the status.
        const auto ctx = v.write();
        velora_test::LogCapture log;
        TextProcessor tp;
        EXPECT_EQ(tp.load(ctx.get()), VELORA_ERR_GGUF_LOAD) << c.message;
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, std::string("cohere_v2: tokenizer: ") + c.message)) << c.message;
    }
}

TEST(TextProcessorLoad, AcceptsSentinelsAndTheSmallestMap) {
    Vocab v = base_vocab();
    // -1 and -2 are the two negative labels that pass; the refusal test above uses -3.
    v.labels[3] = -1;
    v.labels[4] = -2;
    v.charsmap = {4, 0, 0, 0, 0, 0, 0, 0};
    const TextProcessor tp = v.load();
    EXPECT_EQ(tp.charsmap_units.size(), 1u);
    // Four bytes of size field plus one four-byte unit put the strings at offset 8, which is also
    // the end of this map.
    EXPECT_EQ(tp.charsmap_strings_offset, 8u);
    EXPECT_EQ(tp.byte_ids[0xE2], v.id("<0xE2>"));
    // 0x41 has no "<0x41>" piece in the vocabulary, so its slot holds -1, as does the slot of 'z'
    // in ascii_ids.
    EXPECT_EQ(tp.byte_ids[0x41], -1);
    EXPECT_EQ(tp.ascii_ids['a'], v.id("a"));
    EXPECT_EQ(tp.ascii_ids['z'], -1);
    EXPECT_EQ(tp.merge_table.size(), 64u); // 17 merges: 16 doubled until at least 34
    // 64 slots need 6 index bits, and 64 - 6 = 58. The shift therefore changes whenever the table
    // size does.
    EXPECT_EQ(tp.merge_shift, 58u);
}

// Pieces may contain spaces themselves. "a b c" has to be read as "a" + "b c"; a split at the last
// space would give "a b" + "c", neither of which is in this vocabulary.
TEST(TextProcessorLoad, MergeSplitsAtTheFirstSpace) {
    Vocab v;
    v.add("<unk>", 2);
    v.add("a");
    v.add("b c");
    v.add("ab c");
    v.merges = {"a b c"};
    const TextProcessor tp = v.load();
    const auto *rule = tp.find_merge(v.id("a"), v.id("b c"));
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->merged_id, v.id("ab c"));
    // The pair is ordered: the same two ids the other way round find no rule.
    EXPECT_EQ(tp.find_merge(v.id("b c"), v.id("a")), nullptr);
}

TEST(TextProcessorNormalize, MarksAndCharacterMap) {
    Vocab v = base_vocab();
    // Loaded before the map is replaced, so this processor works with the empty map and shows the
    // word marks alone.
    const TextProcessor plain = v.load();
    // The second key spans two code points and there is no rule for "e" alone, so it can match
    // only if the cluster is looked up as a whole.
    v.charsmap = build_charsmap({{"\xEF\xBC\xA1", "A"},     // fullwidth A
                                 {"e\xCC\x81", "\xC3\xA9"}, // e + combining acute composed
                                 {"\xE2\x85\xA0", "I"},     // roman numeral one
                                 {"\t", " "}});
    const TextProcessor mapped = v.load();
    struct Case {
        const TextProcessor *tp;
        std::string in, out;
    };
    // Non-empty text gets one mark in front and each space becomes another, so " x" starts with
    // two; empty text gets none. The tab case shows that the map runs before spaces turn into
    // marks. The roman numeral with its accent is 3 + 2 = 5 bytes, still looked up as one cluster,
    // so the accent disappears with it. The seven-byte cluster after the loop keeps its accents.
    const Case cases[] = {
        {&plain, "", ""},
        {&plain, " x", M + M + "x"},
        {&plain, "a b", M + "a" + M + "b"},
        {&mapped,
         "\xEF\xBC\xA1"
         "b",
         M + "Ab"},
        {&mapped, "e\xCC\x81", M + "\xC3\xA9"},     // the whole cluster is one key
        {&mapped, "\xE2\x85\xA0\xCC\x81", M + "I"}, // the first leaf decides the whole cluster
        {&mapped, "a\tb", M + "a" + M + "b"},
        {&mapped, "\xEF\xBC\xA2", M + "\xEF\xBC\xA2"}, // no rule: copied
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.tp->normalize(c.in), c.out) << c.in;
    }
    // A cluster longer than five bytes is mapped one code point at a time.
    EXPECT_EQ(mapped.normalize("\xEF\xBC\xA1\xCC\x81\xCC\x81"), M + "A\xCC\x81\xCC\x81");
}

TEST(TextProcessorEncode, BpeBytePiecesUnknownAndSpecials) {
    Vocab v = base_vocab();
    const TextProcessor tp = v.load();
    using Ids = std::vector<int32_t>;
    struct Case {
        std::string in;
        Ids ids;
    };
    // "ab" becomes mark, a, b. The rule "a b" stands before the one joining mark and a, so ab
    // forms first and then takes the mark; the other order would stop at two pieces. A special
    // piece cuts the text, and the part after it gets a mark of its own, hence the marked cd. In
    // the unfinished "<|x|", the first two characters share one unknown piece, x stands alone and
    // the last bar is a second unknown.
    const Case cases[] = {
        {"ab", {v.id(M + "ab")}},
        {"Hello world", {v.id(M + "Hello"), v.id(M + "world")}},
        {"\xE2\x82\xAC", {v.id(M), v.id("<0xE2>"), v.id("<0x82>"), v.id("<0xAC>")}},
        {"\xE4\xB8\xAD\xE6\x96\x87", {v.id(M), v.id("<unk>")}}, // two characters, one unknown piece
        {"ab<|x|>cd", {v.id(M + "ab"), v.id("<|x|>"), v.id(M + "cd")}},
        {"<|x|><|x|>", {v.id("<|x|>"), v.id("<|x|>")}},
        {"<|x|", {v.id(M), v.id("<unk>"), v.id("x"), v.id("<unk>")}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tp.encode(c.in), c.ids) << c.in;
    }
    // The unknown run covers both characters' bytes; BPE leaves it whole.
    Ids out;
    // bpe() is called directly, without normalize(), so the mark is written into the input by
    // hand.
    tp.bpe(M + "\xE4\xB8\xAD\xE6\x96\x87" + "a", out);
    EXPECT_EQ(out, (Ids{v.id(M), v.id("<unk>"), v.id("a")}));
}

TEST(TextProcessorEncode, PendingUnknownWaitsOverBytePieces) {
    Vocab v = base_vocab();
    const TextProcessor tp = v.load();
    std::vector<int32_t> out;
    // 中 has neither a piece nor all byte pieces; € has byte pieces; the unknown symbol is emitted
    // only when a character with a piece of its own (or the end) comes.
    tp.bpe("\xE4\xB8\xAD\xE2\x82\xAC"
           "a",
           out);
    // The unknown id comes after the three byte ids although its character comes first in the
    // text. No mark leads the result, since bpe() adds none.
    EXPECT_EQ(out, (std::vector<int32_t>{v.id("<0xE2>"), v.id("<0x82>"), v.id("<0xAC>"), v.id("<unk>"), v.id("a")}));
}

TEST(TextProcessorDecode, PiecesBytesAndSpecials) {
    Vocab v = base_vocab();
    // Two odd spellings of byte pieces, a signed digit and lower-case hex, which must decode to
    // the bytes 0x0A and 0xE2.
    v.add("<0x+A>");
    v.add("<0xe2>");
    const TextProcessor tp = v.load();
    using Ids = std::vector<int32_t>;
    struct Case {
        Ids ids;
        std::string text;
    };
    // Neighbouring byte pieces are joined before they are read as UTF-8, and an incomplete
    // sequence gives one U+FFFD for each byte. Ids outside the vocabulary are skipped. Only one
    // leading space is dropped, so two marks before "a" leave one.
    const Case cases[] = {
        {{v.id(M + "Hello"), v.id(M + "world")}, "Hello world"},
        {{v.id("<0xE2>"), v.id("<0x82>"), v.id("<0xAC>")}, "\xE2\x82\xAC"},
        {{v.id("<0xE2>"), v.id("<0x82>")}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{v.id("<0xe2>"), v.id("<0x82>"), v.id("<0xAC>"), v.id("a")},
         "\xE2\x82\xAC"
         "a"},
        {{v.id("a"), v.id("<0x+A>"), v.id("b")}, "a\nb"},
        {{-1, 9999, v.id("a")}, "a"},
        {{v.id(M), v.id(M), v.id("a")}, " a"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tp.tokens_to_string(c.ids.data(), c.ids.size()), c.text);
    }
    // The same ids go through both calls: tokens_to_string() spells out special and unknown
    // pieces, decode() leaves them out.
    const Ids specials{v.id("<|x|>"), v.id("<unk>")};
    EXPECT_EQ(tp.tokens_to_string(specials.data(), specials.size()), "<|x|><unk>");
    EXPECT_EQ(tp.decode(specials.data(), specials.size()), "");
    // decode() also strips both ends, so neither the two leading marks nor the one after the
    // special piece survive.
    const Ids spaced{v.id(M), v.id(M), v.id("a"), v.id("<|x|>"), v.id(M)};
    EXPECT_EQ(tp.decode(spaced.data(), spaced.size()), "a");
}

TEST(PyStrip, WhiteSpaceSet) {
    struct Case {
        std::string in, out;
    };
    // Some literals are split because a hex escape swallows every hex digit that follows: "\x1Ca"
    // would be a single escape.
    const Case cases[] = {
        {"", ""},
        {" \t\n", ""},
        {"\xE3\x80\x80"
         "a b\xC2\x85",
         "a b"}, // U+3000, U+0085
        {"\xE2\x80\x8B"
         "a\xE2\x80\x8B",
         "\xE2\x80\x8B"
         "a\xE2\x80\x8B"}, // U+200B stays
        {"\x1C"
         "a\x1F",
         "a"},
        {"\xFF ", "\xFF"}, // malformed is not space
    };
    for (const auto &c : cases) {
        EXPECT_EQ(py_strip(c.in), c.out) << c.in;
    }
}

} // namespace
