// Prompting text: collecting terms, trimming, control-token refusal, encoding and budget fitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/prompting.h"
#include "records.h"
#include "support/log_capture.h"
#include "tokenizer_fixtures.h"

namespace {

namespace prompting = velora::prompting;
using velora::Tokenizer;
using velora_test::ByteBpeVocab;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using Ids = std::vector<int32_t>;

// Tests the path that user-supplied prompting text takes to become token ids: terms are collected,
// text is checked for control tokens, encoded, and cut to a token budget. The fixture builds one
// tokenizer in which each ASCII byte is one token, so token counts in the tables can be read off
// as character counts. A second tokenizer without the bracketed pieces shows that refusal depends
// on the vocabulary, not on the look of the text. Log lines are compared too, since refusals and
// cuts are reported there.
const std::string k_long_piece = "<" + std::string(47, 'a') + ">";     // 49 bytes
// Together with the 49-byte piece this pins the length limit: a span of 48 bytes is still looked
// up, one byte more is not.
const std::string k_bar_piece_48 = "<|" + std::string(44, 'b') + "|>"; // 48 bytes

// A byte-level vocabulary where every ASCII byte is one token (the only merge never applies),
// with bracketed pieces of every kind after the 256 byte characters.
class Prompting : public testing::Test {
  protected:
    void SetUp() override {
        ByteBpeVocab v;
        // Neither byte occurs in valid UTF-8, so the merge cannot join ordinary text. It still
        // takes up id 256, which is why the extra pieces start at 257.
        v.merges = {{"\xFF", "\xFE"}};
        v.extra = {"<|endoftext|>", "<b>", "[|x|]", "<ctl>", "<s>", "</s>", "<|>", k_long_piece, k_bar_piece_48};
        GgufFixture f;
        v.write_to(f);
        // Every piece starts as type 1 (normal) and only "<ctl>" becomes 3 (control). "<s>" and
        // "</s>" keep type 1, so their refusal rests on the begin and end ids set below.
        std::vector<int32_t> types(v.pieces().size(), 1);
        types[id("<ctl>")] = 3;
        f.set_i32_array("tokenizer.ggml.token_type", types)
            .set_i32("tokenizer.ggml.bos_token_id", id("<s>"))
            .set_i32("tokenizer.ggml.eos_token_id", id("</s>"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // half-loaded tokenizer.
        ASSERT_EQ(velora_test::load_tokenizer(f, tok), VELORA_OK);
        // This piece is registered after loading and is not in the vocabulary list, which covers
        // refusal of pieces known only by registration.
        tok.add_special_piece("<|startoftranscript|>", 50258);
        plain.load_decode_only_raw_bytes({"a", "b"}, {});
    }
    // Ids of the extra pieces follow the 256 byte characters and the merged piece.
    static int32_t id(const std::string &extra) {
        // Must list the same pieces in the same order as v.extra: "<ctl>" is at index 3, so its id
        // is 257 + 3 = 260. A piece left out here yields -1.
        const std::vector<std::string> order = {"<|endoftext|>", "<b>", "[|x|]",      "<ctl>",       "<s>",
                                                "</s>",          "<|>", k_long_piece, k_bar_piece_48};
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i] == extra) return static_cast<int32_t>(257 + i);
        return -1;
    }
    Tokenizer tok;
    Tokenizer plain; // holds none of the bracketed pieces
};

TEST(PromptingTerms, CollectsNonEmptyEntries) {
    EXPECT_TRUE(prompting::terms(nullptr).empty());
    velora_run_params p = velora_run_params();
    // The count below is 4, so "c" must not be read. The null and empty entries are skipped
    // without ending the scan, since "b" after them is still collected.
    const char *const list[] = {"a", nullptr, "", "b", "c"};
    EXPECT_TRUE(prompting::terms(&p).empty());
    p.vocabulary = list;
    p.n_vocabulary = 4;
    EXPECT_EQ(prompting::terms(&p), (std::vector<std::string>{"a", "b"}));
    p.n_vocabulary = 0;
    EXPECT_TRUE(prompting::terms(&p).empty());
    // A negative count acts as an empty list and must not turn into a huge unsigned length.
    p.n_vocabulary = -3;
    EXPECT_TRUE(prompting::terms(&p).empty());
}

TEST(PromptingStrip, CutsCSpaceBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"  two words \n", "two words"},
        {"   ", ""},
        {"", ""},
        {"\t\v\f\rx\r\n", "x"},
        {"a", "a"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}, // only ASCII space bytes
    };
    for (const auto &c : cases)
        EXPECT_EQ(prompting::strip(c.first), c.second) << c.first;
}

struct CheckCase {
    std::string text;
    std::string span; // refused span, or empty when accepted
};

// The refusal reasons are covered one by one: bar-shaped pieces, control type, begin and end ids,
// and registered specials. In "<<|endoftext|>" the span from the first '<' is no piece, so the
// scan has to try again from the second. Likewise, the accepted "<b>" must not stop the search for
// what follows it.
TEST_F(Prompting, CheckPlainTextRefusesControlTokens) {
    const CheckCase cases[] = {
        {"hello <|endoftext|> world", "<|endoftext|>"},
        {"ordinary <b>piece</b>", ""}, // no bars, not control, not begin or end
        {"square [|x|] brackets", "[|x|]"},
        {"typed <ctl> token", "<ctl>"},
        {"begin <s>", "<s>"},
        {"end </s>", "</s>"},
        {"short <|> bars", ""}, // below 4 bytes the bar shape does not count
        {"special <|startoftranscript|>", "<|startoftranscript|>"},
        {"nested <<|endoftext|>", "<|endoftext|>"}, // spans that begin inside another are examined
        {"<b><|endoftext|>", "<|endoftext|>"},
        {"long " + k_long_piece, ""}, // 49 bytes: never looked up
        {"48 " + k_bar_piece_48, k_bar_piece_48},
        {"unclosed <|endoftext|", ""},
        {"mismatched [|x|>", ""},
        {"", ""},
    };
    for (const CheckCase &c : cases) {
        // Created per case so that the zero-lines check sees only this call's output.
        LogCapture logs;
        const velora_status st = prompting::check_plain_text(tok, c.text, "prompt");
        if (c.span.empty()) {
            EXPECT_EQ(st, VELORA_OK) << c.text;
            EXPECT_EQ(logs.lines().size(), 0u) << c.text;
            continue;
        }
        EXPECT_EQ(st, VELORA_ERR_INVALID_ARGUMENT) << c.text;
        // The id in the message is looked up, not written out, because it may come from the
        // vocabulary or from add_special_piece.
        const int32_t sid = tok.find(c.span);
        EXPECT_TRUE(logs.has(VELORA_LOG_ERROR, "prompt contains the control token \"" + c.span + "\" (id " +
                                                   std::to_string(sid) +
                                                   "); control tokens are not accepted in prompting text"))
            << c.text;
        // A vocabulary that does not hold the span accepts the same text.
        EXPECT_EQ(prompting::check_plain_text(plain, c.text, "prompt"), VELORA_OK) << c.text;
    }
}

TEST_F(Prompting, EncodePlain) {
    // Filled beforehand so that a refusal that touched the output, or a success that appended to
    // it, would show.
    Ids ids = {7, 7};
    LogCapture logs;
    EXPECT_EQ(prompting::encode_plain(tok, "x <|endoftext|>", ids, "prefix"), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ids, (Ids{7, 7})); // untouched when refused
    EXPECT_TRUE(logs.contains("prefix contains the control token"));
    EXPECT_EQ(prompting::encode_plain(tok, "", ids, "prefix"), VELORA_OK);
    EXPECT_TRUE(ids.empty());
    ASSERT_EQ(prompting::encode_plain(tok, " hi <b>", ids, "prefix"), VELORA_OK);
    EXPECT_EQ(tok.decode(ids), " hi <b>");
    // " hi <b>" has 7 bytes and gives 7 tokens, three of them for "<b>".
    EXPECT_EQ(ids.size(), 7u); // the ordinary piece "<b>" in text is not matched whole

    GgufFixture f;
    f.set_str("tokenizer.ggml.model", "unigram").set_str_array("tokenizer.ggml.tokens", {"<unk>", "a"});
    Tokenizer sp;
    ASSERT_EQ(velora_test::load_tokenizer(f, sp), VELORA_OK);
    // The text passes the control-token check, so the status comes from the encoding step, which
    // does not support this tokenizer model.
    EXPECT_EQ(prompting::encode_plain(sp, "a", ids, "prompt"), VELORA_ERR_NOT_IMPLEMENTED);
}

struct FitCase {
    std::vector<std::string> terms;
    std::string context;
    int32_t budget;
    size_t n_terms;
    std::string terms_text;
    std::string context_kept;
    std::string warning; // empty: none
};

TEST_F(Prompting, FitsTermsAndContextIntoBudget) {
    // Prefix, separator and suffix. Two terms give 1 + 5 + 2 + 4 = 12 tokens, which is the count
    // used by the budgets below.
    const prompting::TermsFormat format{" ", ", ", ""};
    const std::vector<std::string> two = {"alpha", "beta"}; // " alpha, beta": 12 tokens
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back("t" + std::to_string(i)); // k terms: 4k - 1 tokens
    // Terms are served first and the context gets what is left, keeping its end: budget 15 minus
    // 12 leaves 3, hence "ens". Once a term is dropped the context gets nothing, even with room:
    // at budget 8 " alpha" uses 6, yet 0 context tokens are kept. For ten terms, 19 = 4 * 5 - 1
    // fits five exactly and 18 only four. A negative budget is treated and reported as 0.
    const FitCase cases[] = {
        {two, "ctx tokens", 100, 2, " alpha, beta", "ctx tokens", ""},
        {two, "ctx tokens", 22, 2, " alpha, beta", "ctx tokens", ""},
        {two, "ctx tokens", 15, 2, " alpha, beta", "ens",
         "whisper run: kept the last 3 of 10 context tokens (prompt budget: 15 tokens)"},
        {two, "ctx tokens", 8, 1, " alpha", "",
         "whisper run: dropped 1 of 2 vocabulary terms; kept the last 0 of 10 context tokens (prompt budget: 8 "
         "tokens)"},
        {two, "", 8, 1, " alpha", "", "whisper run: dropped 1 of 2 vocabulary terms (prompt budget: 8 tokens)"},
        {two, "ctx tokens", -5, 0, "", "",
         "whisper run: dropped 2 of 2 vocabulary terms; kept the last 0 of 10 context tokens (prompt budget: 0 "
         "tokens)"},
        {{"alpha"}, "", 3, 0, "", "", "whisper run: dropped 1 of 1 vocabulary terms (prompt budget: 3 tokens)"},
        {ten, "", 20, 5, " t0, t1, t2, t3, t4", "",
         "whisper run: dropped 5 of 10 vocabulary terms (prompt budget: 20 tokens)"},
        {ten, "", 19, 5, " t0, t1, t2, t3, t4", "",
         "whisper run: dropped 5 of 10 vocabulary terms (prompt budget: 19 tokens)"},
        {ten, "", 18, 4, " t0, t1, t2, t3", "",
         "whisper run: dropped 6 of 10 vocabulary terms (prompt budget: 18 tokens)"},
        {ten, "", 39, 10, " t0, t1, t2, t3, t4, t5, t6, t7, t8, t9", "", ""},
        {{},
         "only context",
         4,
         0,
         "",
         "text",
         "whisper run: kept the last 4 of 12 context tokens (prompt budget: 4 tokens)"},
        {{}, "", 0, 0, "", "", ""},
    };
    for (const FitCase &c : cases) {
        LogCapture logs;
        prompting::FittedPrompt fitted;
        // Stale values that the call must overwrite, also when no term fits.
        fitted.term_ids = {1, 2, 3};
        fitted.n_terms = 99;
        ASSERT_EQ(prompting::fit_terms_and_context(tok, c.terms, format, c.context, c.budget, "whisper run", fitted),
                  VELORA_OK);
        EXPECT_EQ(fitted.n_terms, c.n_terms) << c.budget;
        EXPECT_EQ(fitted.terms_text, c.terms_text) << c.budget;
        EXPECT_EQ(tok.decode(fitted.term_ids), c.terms_text) << c.budget;
        EXPECT_EQ(tok.decode(fitted.context_ids), c.context_kept) << c.budget;
        // The budget is clamped to 0 before the cast, since -5 as size_t would be a huge bound.
        // Rows without a warning use SIZE_MAX, as their exact texts are already compared above.
        EXPECT_LE(fitted.term_ids.size() + fitted.context_ids.size(),
                  c.warning.empty() ? SIZE_MAX : static_cast<size_t>(std::max(c.budget, 0)));
        if (c.warning.empty()) {
            EXPECT_EQ(logs.lines().size(), 0u) << c.budget;
        } else {
            EXPECT_TRUE(logs.has(VELORA_LOG_WARNING, c.warning)) << c.warning;
            // Dropped terms and a shortened context are reported together in a single line.
            EXPECT_EQ(logs.lines().size(), 1u);
        }
    }
}

TEST_F(Prompting, FitRefusesAndPassesFailuresThrough) {
    const prompting::TermsFormat format{"", " ", ""};
    prompting::FittedPrompt fitted;
    LogCapture logs;
    // A refused term is reported as "vocabulary" and a refused context as "prompt", so the message
    // tells which input to correct.
    EXPECT_EQ(prompting::fit_terms_and_context(tok, {"ok", "<|endoftext|>"}, format, "", 10, "run", fitted),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.contains("vocabulary contains the control token \"<|endoftext|>\""));
    EXPECT_EQ(prompting::fit_terms_and_context(tok, {"ok"}, format, "see </s>", 10, "run", fitted),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.contains("prompt contains the control token \"</s>\""));
    // The terms format itself is checked with the joined terms.
    const prompting::TermsFormat smuggling{"<|", "", "|>"};
    // The term "endoftext" has no brackets and would pass alone; only after joining does it read
    // "<|endoftext|>". The check therefore has to run on the joined text.
    EXPECT_EQ(prompting::fit_terms_and_context(tok, {"endoftext"}, smuggling, "", 10, "run", fitted),
              VELORA_ERR_INVALID_ARGUMENT);

    GgufFixture f;
    f.set_str("tokenizer.ggml.model", "unigram").set_str_array("tokenizer.ggml.tokens", {"<unk>", "a"});
    Tokenizer sp;
    ASSERT_EQ(velora_test::load_tokenizer(f, sp), VELORA_OK);
    EXPECT_EQ(prompting::fit_terms_and_context(sp, {"a"}, format, "", 10, "run", fitted), VELORA_ERR_NOT_IMPLEMENTED);
    // With no terms the context alone reaches the encoder, so this covers the second place where
    // its failure must be passed on.
    EXPECT_EQ(prompting::fit_terms_and_context(sp, {}, format, "a", 10, "run", fitted), VELORA_ERR_NOT_IMPLEMENTED);
}

} // namespace
