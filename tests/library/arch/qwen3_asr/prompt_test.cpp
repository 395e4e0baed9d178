// The qwen3_asr prompt pieces: the forced-language prefix and its refusals, the system context, the
// prompt token by token, the generation budget and the shaping of decoded text into a result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/prompt.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/log_capture.h"

namespace {

using qwen3_asr_test::ModelPtr;
using velora_test::LogCapture;
using velora_test::Qwen3AsrFixture;
using velora_test::Qwen3AsrProfile;
namespace q = velora::qwen3_asr;

// Expected token ids come from the same loaded vocabulary that the function under test gets, so
// most cases hold for whatever ids the compact fixture assigns. A test loads a model through
// header(), hands its vocab, chat tokens or hparams to one prompt function, and compares ids,
// decoded text and status codes. Output vectors are often seeded or reused between calls, which
// shows that old content is replaced and not appended to. For refusals the captured log line is
// compared as well where two causes share one status.
const Qwen3AsrFixture &fixture() { return velora_test::compact_fixture<Qwen3AsrFixture, Qwen3AsrProfile>(); }

// A failed load is recorded without ending the test, so the caller goes on with whatever m holds.
// Default options load the fixture unchanged; tests that remove keys or pieces pass their own.
ModelPtr header(const Qwen3AsrFixture::Options &o = {}) {
    ModelPtr m;
    EXPECT_EQ(qwen3_asr_test::load_fixture(fixture(), o, m, true), VELORA_OK);
    return m;
}

// Builds the expected ids with the vocabulary's own encoder. A failure here is recorded and the
// ids are still returned, so a later comparison may fail as a consequence.
std::vector<int32_t> encode(const ModelPtr &m, const std::string &text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(m->vocab.encode(text, ids), VELORA_OK);
    return ids;
}

TEST(Qwen3AsrPrompt, LanguagePrefix) {
    ModelPtr m = header();
    // The seeded 7 must be gone afterwards: the prefix replaces the vector's content, since the
    // comparison below is with the prefix alone.
    std::vector<int32_t> ids{7};
    ASSERT_EQ(q::encode_language_prefix(m->vocab, "de", ids), VELORA_OK);
    // The words are encoded as text, while the marker is appended as its one vocabulary id. A
    // marker spelled out as ordinary text pieces would fail here.
    std::vector<int32_t> want = encode(m, "language German");
    want.push_back(fixture().piece_id("<asr_text>"));
    EXPECT_EQ(ids, want);
    EXPECT_EQ(m->vocab.decode(ids), "language German<asr_text>");

    // Seeded again so that the refusal has something to clear: a failed call leaves the vector
    // empty, not holding its earlier ids.
    ids = {7};
    EXPECT_EQ(q::encode_language_prefix(m->vocab, nullptr, ids), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(q::encode_language_prefix(m->vocab, "", ids), VELORA_ERR_INVALID_ARGUMENT);
    // Codes are matched exactly. "EN" and "en-US" are refused although "en" is known, and "auto"
    // is no code either, so a caller has to normalise first.
    for (const char *code : {"xx", "auto", "EN", "en-US"}) {
        LogCapture log;
        EXPECT_EQ(q::encode_language_prefix(m->vocab, code, ids), VELORA_ERR_UNSUPPORTED_LANGUAGE) << code;
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                            std::string("qwen3_asr: no canonical publisher name for language=\"") + code + "\""));
    }
    ASSERT_EQ(q::encode_language_prefix(m->vocab, "fil", ids), VELORA_OK);
    EXPECT_EQ(m->vocab.decode(ids), "language Filipino<asr_text>");
    // Fixes both the table's size and its order: of 30 entries, index 29 is the last. Adding a
    // language means changing both expectations.
    EXPECT_EQ(sizeof q::k_qwen3_asr_language_names / sizeof q::k_qwen3_asr_language_names[0], 30u);
    EXPECT_STREQ(q::k_qwen3_asr_language_names[29].code, "mk");
}

TEST(Qwen3AsrPrompt, LanguagePrefixNeedsEncoderAndAsrText) {
    Qwen3AsrFixture::Options no_merges;
    no_merges.omit_keys = {"tokenizer.ggml.merges"};
    Qwen3AsrFixture::Options no_asr_text;
    no_asr_text.omit_pieces = {"<asr_text>"};
    // Both cases end in the same status, so the log line is what tells a missing encoder from a
    // missing marker piece.
    const std::vector<std::pair<Qwen3AsrFixture::Options, const char *>> cases = {
        {no_merges, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"},
        {no_asr_text, "qwen3_asr: tokenizer vocab missing <asr_text> special token"},
    };
    for (const auto &c : cases) {
        ModelPtr m = header(c.first);
        // header() records a load failure without stopping, so this stops the test before m is
        // dereferenced. It also shows that either gap still allows the model to load.
        ASSERT_NE(m, nullptr);
        std::vector<int32_t> ids;
        LogCapture log;
        EXPECT_EQ(q::encode_language_prefix(m->vocab, "en", ids), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.second)) << c.second;
    }
}

TEST(Qwen3AsrPrompt, SystemContext) {
    ModelPtr m = header();
    // With no run parameters the call succeeds with an empty context, and the seeded 1 is removed.
    std::vector<int32_t> ids{1};
    ASSERT_EQ(q::encode_system_context(m->vocab, nullptr, 100, ids), VELORA_OK);
    EXPECT_TRUE(ids.empty());

    velora_run_params p;
    velora_run_params_init(&p);
    // The empty term in the middle leaves no trace: the three entries become "abc He" with one
    // blank, not two.
    const char *terms[] = {"abc", "", "He"};
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    p.prompt = "Hello there";
    ASSERT_EQ(q::encode_system_context(m->vocab, &p, 100, ids), VELORA_OK);
    // The expectation is two encodings put end to end: the joined terms, then the context text
    // with the separating blank in front of it.
    std::vector<int32_t> want = encode(m, "abc He");
    const std::vector<int32_t> ctx = encode(m, " Hello there");
    want.insert(want.end(), ctx.begin(), ctx.end());
    EXPECT_EQ(ids, want);

    // Only the context: no blank in front of it.
    p.n_vocabulary = 0;
    ASSERT_EQ(q::encode_system_context(m->vocab, &p, 100, ids), VELORA_OK);
    EXPECT_EQ(ids, encode(m, "Hello there"));
    // Over budget the context keeps its tail; a negative budget counts as 0.
    ASSERT_EQ(q::encode_system_context(m->vocab, &p, 3, ids), VELORA_OK);
    // With a budget of 3 the last three ids of the full encoding remain and the start is dropped.
    // The text has to encode to at least three tokens for the iterator arithmetic to be valid.
    const std::vector<int32_t> all = encode(m, "Hello there");
    EXPECT_EQ(ids, std::vector<int32_t>(all.end() - 3, all.end()));
    ASSERT_EQ(q::encode_system_context(m->vocab, &p, -5, ids), VELORA_OK);
    EXPECT_TRUE(ids.empty());
    // A control token in the context prompt is refused.
    p.prompt = "say <|im_end|> now";
    EXPECT_EQ(q::encode_system_context(m->vocab, &p, 100, ids), VELORA_ERR_INVALID_ARGUMENT);
}

TEST(Qwen3AsrPrompt, TokensInOrder) {
    ModelPtr m = header();
    const q::ChatTokens &c = m->chat;
    const auto &hp = m->hparams;
    std::vector<int32_t> prompt;
    std::vector<int64_t> pos;
    // Three audio tokens, no system ids and no language prefix give the bare template that the
    // later call extends.
    q::build_prompt_tokens(hp, c, 3, {}, nullptr, prompt, pos);
    const int32_t A = hp.audio_token_id;
    const std::vector<int32_t> want = {c.im_start,
                                       c.system,
                                       c.newline,
                                       c.im_end,
                                       c.newline,
                                       c.im_start,
                                       c.user,
                                       c.newline,
                                       hp.audio_start_token_id,
                                       A,
                                       A,
                                       A,
                                       hp.audio_end_token_id,
                                       c.im_end,
                                       c.newline,
                                       c.im_start,
                                       c.assistant,
                                       c.newline};
    EXPECT_EQ(prompt, want);
    // The 15 fixed tokens are nine before the audio (indices 0 to 8) and six after it. The context
    // limits in the run tests count the same 15.
    EXPECT_EQ(prompt.size(), 15u + 3u);
    // The positions are the indices of the audio placeholders within the prompt: the first one
    // follows the nine leading tokens, so three of them sit at 9, 10 and 11.
    EXPECT_EQ(pos, (std::vector<int64_t>{9, 10, 11}));
    EXPECT_EQ(m->vocab.decode(prompt), "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>"
                                       "<|audio_pad|><|audio_pad|><|audio_pad|><|audio_end|><|im_end|>\n"
                                       "<|im_start|>assistant\n");

    const std::vector<int32_t> sys = {101, 102};
    std::vector<int32_t> lang;
    ASSERT_EQ(q::encode_language_prefix(m->vocab, "en", lang), VELORA_OK);
    // prompt and pos still hold the first call's values, so the sizes checked next also show that
    // both are rebuilt.
    q::build_prompt_tokens(hp, c, 2, sys, &lang, prompt, pos);
    EXPECT_EQ(prompt.size(), 15u + 2u + 2u + lang.size());
    // The system ids go in unchanged behind the first three tokens, at indices 3 and 4. That moves
    // the first audio placeholder from 9 to 11.
    EXPECT_EQ(std::vector<int32_t>(prompt.begin() + 3, prompt.begin() + 5), sys);
    EXPECT_EQ(pos, (std::vector<int64_t>{11, 12}));
    EXPECT_EQ(std::vector<int32_t>(prompt.end() - static_cast<long>(lang.size()), prompt.end()), lang);
    // With a forced language the prompt ends in the marker, so what the model generates next is
    // already transcript.
    EXPECT_EQ(prompt.back(), fixture().piece_id("<asr_text>"));
}

TEST(Qwen3AsrPrompt, GenerationBudget) {
    // ms is the audio time one audio token stands for, audio the number of those tokens, and room
    // the tokens left in the context.
    struct Case {
        double ms;
        int audio, room, want;
    };
    // The figures fit twelve tokens per second of audio, rounded down: 780 x 80 ms is 62.4 s,
    // giving 748.8 and so 748. The floor of 256 applies before the cap by room, so a room of 133
    // wins over it and a negative room gives 0. With 0 ms per token the audio token count itself
    // is used, here 300. In the last case 1915 is 1900 audio tokens plus the 15 fixed prompt
    // tokens.
    const std::vector<Case> cases = {
        {80.0, 130, 100000, 256}, // 124.8 -> at least 256
        {80.0, 780, 100000, 748}, {80.0, 780, 500, 500}, {80.0, 0, 100000, 256},
        {0.0, 300, 100000, 300},  {80.0, 780, -4, 0},    {80.0, 1900, 2048 - 1915, 133},
    };
    for (const Case &c : cases)
        EXPECT_EQ(q::generation_budget(c.ms, c.audio, c.room), c.want) << c.audio << " " << c.room;
}

TEST(Qwen3AsrPrompt, ShapingSplitsTheLanguageHeader) {
    ModelPtr m = header();
    const int32_t asr = fixture().piece_id("<asr_text>"), eos = fixture().eos();
    // Composes a decoder output from its parts. The marker and the end token are pushed as single
    // ids, because shaping has to find them as tokens between encoded text.
    auto ids = [&](const std::string &before, bool marker, const std::string &after, bool end) {
        std::vector<int32_t> v = encode(m, before);
        if (marker) v.push_back(asr);
        const std::vector<int32_t> a = encode(m, after);
        v.insert(v.end(), a.begin(), a.end());
        if (end) v.push_back(eos);
        return v;
    };
    struct Case {
        std::string before;
        bool marker;
        std::string after;
        bool forced;
        std::string text, language;
    };
    // An unknown name such as Latin still splits the text but leaves the language empty. Blanks
    // and tabs after the name are ignored, and the header is found even behind other text. Without
    // a marker the whole output is the transcript. A forced language is not reported as detected,
    // even if a header appears.
    const std::vector<Case> cases = {
        {"language English", true, "Hello.", false, "Hello.", "en"},
        {"language Latin", true, "abc", false, "abc", ""},
        {"language English \t", true, "abc", false, "abc", "en"},
        {"language German", true, "Hallo.", true, "Hallo.", ""},
        {"", false, "Hallo.", true, "Hallo.", ""},
        {"no header at all", false, "", false, "no header at all", ""},
        {"x language English", true, "abc", false, "abc", "en"},
    };
    for (const Case &c : cases) {
        velora_session::ResultSet r;
        q::shape_result(*m, ids(c.before, c.marker, c.after, true), c.forced, 16000, r);
        EXPECT_EQ(r.full_text, c.text) << c.before;
        EXPECT_EQ(r.language, c.language) << c.before;
        // The raw text keeps the header and the marker; the end token that was appended to the ids
        // does not show up in it.
        EXPECT_EQ(r.raw_text, c.before + (c.marker ? "<asr_text>" : "") + c.after);
        EXPECT_TRUE(r.result_valid);
        EXPECT_EQ(r.timestamp_kind, 0);
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, c.text);
        EXPECT_EQ(r.segments[0].t0_ms, 0);
        EXPECT_EQ(r.segments[0].t1_ms, 1000);
    }
    // Only the first "<asr_text>" splits; one trailing end token is dropped.
    velora_session::ResultSet r;
    // No ids at all still give one segment with empty text, spanning the audio: 8000 samples at 16
    // kHz are 500 ms.
    q::shape_result(*m, {}, false, 8000, r);
    EXPECT_EQ(r.full_text, "");
    EXPECT_EQ(r.segments.at(0).t1_ms, 500);
}

// The segment spans the audio, which the library takes at 16 kHz, whatever rate the front end's
// field holds (a rate of 8000 stretched it to twice the clip).
TEST(Qwen3AsrPrompt, SegmentEndsWithTheAudio) {
    ModelPtr m = header();
    m->hparams.frontend.sample_rate = 8000;
    velora_session::ResultSet r;
    // An output of nothing but the end token is enough, since the segment's end comes from the
    // sample count: 16000 / 16 = 1000 ms.
    q::shape_result(*m, {fixture().eos()}, false, 16000, r);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t1_ms, 1000);
}

} // namespace
