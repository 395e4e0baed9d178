// Loading moss models: capabilities, features and the LLM-context block, the key refusals with their
// messages, the instruction pieces that decide whether terms are offered, the prompt ids checked
// against the vocabulary, the audio span with its time markers and the longest audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "arch/moss/audio_span.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using moss_test::ModelPtr;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::MossFixture;
using velora_test::MossProfile;
namespace mo = velora::moss;

// Handed out by const reference, so a test changes its file through Options and not through the
// fixture.
const MossFixture &fixture() { return velora_test::compact_fixture<MossFixture, MossProfile>(); }

// Header only by default, the reverse of moss_test::load_fixture: the key tests need no weights. A
// test that reads m->weights has to ask for them.
velora_status load_edited(const MossFixture::Options &o, ModelPtr &m, bool header_only = true) {
    return moss_test::load_fixture(fixture(), o, m, header_only);
}

velora_status load_edited(const std::function<void(GgufFixture &)> &edit, ModelPtr &m, bool header_only = true) {
    MossFixture::Options o;
    o.edit = edit;
    return load_edited(o, m, header_only);
}

TEST(MossLoad, CapabilitiesFeaturesAndWeights) {
    ModelPtr m;
    // Loads the weights too, since the block counts and gate pointers below are read from them.
    ASSERT_EQ(moss_test::load_fixture(fixture(), {}, m), VELORA_OK);
    EXPECT_EQ(m->variant, "moss-fixture");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_SEGMENT);
    // Comparing the masked value with the whole mask demands all three bits; a test for non-zero
    // would pass with just one of them set.
    EXPECT_EQ(m->features & (0x08u | VELORA_FEATURE_DIARIZATION | VELORA_FEATURE_VOCABULARY),
              0x08u | VELORA_FEATURE_DIARIZATION | VELORA_FEATURE_VOCABULARY);
    EXPECT_TRUE(mo::moss_supports_hotwords(*m));
    EXPECT_TRUE(m->mel.has_value());
    EXPECT_EQ(m->weights.encoder.enc_blocks.size(), 2u);
    EXPECT_EQ(m->weights.dec_blocks.size(), 2u);
    for (const auto &b : m->weights.dec_blocks)
        EXPECT_NE(b.gate_up, nullptr);
    EXPECT_EQ(m->hparams.eos_token_id, fixture().eos());
    EXPECT_EQ(m->hparams.tokenizer_vocab, fixture().vocab());
    EXPECT_FALSE(m->chat_template.empty());
    // Compares addresses: the tokenizer is the model's own vocab member, so the pointer is good
    // only while the model lives.
    EXPECT_EQ(m->tokenizer(), &m->vocab);
    EXPECT_TRUE(m->lm_context.valid);
    EXPECT_EQ(m->lm_context.max_positions, 4096);
    EXPECT_EQ(m->lm_context.prompt_overhead_tokens, 3 + 16);
    EXPECT_EQ(m->lm_context.generation_reserve_tokens, 256);
    EXPECT_EQ(m->lm_context.kv_elements_per_position, 2 * 8 * 2 * 2);
    // 4096 - 19 - 256 = 3821 positions hold 3821 - (markers) audio tokens of 80 ms each.
    EXPECT_GT(m->caps.max_audio_ms, 0);
    // The divisor is the 3821 positions left for the audio span, not the number of audio tokens,
    // so positions taken by time markers lower the figure. The tolerance is tight enough that the
    // 0.5 in the numerator matters.
    EXPECT_NEAR(m->lm_context.ms_per_audio_token, (m->caps.max_audio_ms + 0.5) / 3821.0, 1e-9);
}

// Each broken key fails the load with status 4 and its own line.
TEST(MossLoad, KeyRefusals) {
    struct Case {
        const char *what;
        std::function<void(GgufFixture &)> edit;
        // Matched as a fragment of the logged line, so a case may give only its beginning, as
        // "vocab size" does.
        const char *line;
    };
    const std::vector<Case> cases = {
        {"nine digits",
         [](GgufFixture &f) {
             // An entry's index is the digit it spells, so nine entries leave digit 9 without a
             // token. The message reports the count found.
             f.set_i32_array("stt.moss.digit_tokens", {1, 2, 3, 4, 5, 6, 7, 8, 9});
         },
         "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        {"empty prefix", [](GgufFixture &f) { f.set_i32_array("stt.moss.prompt_prefix_tokens", {}); },
         "moss: KV stt.moss.prompt_prefix_tokens is an empty array"},
        {"prefix as string", [](GgufFixture &f) { f.set_str("stt.moss.prompt_prefix_tokens", "x"); },
         "moss: KV stt.moss.prompt_prefix_tokens has wrong type (want i32 array)"},
        {"activation", [](GgufFixture &f) { f.set_str("stt.moss.encoder.activation", "relu"); },
         "moss: unsupported encoder activation \"relu\" (only gelu)"},
        {"adaptor width", [](GgufFixture &f) { f.set_u32("stt.moss.adaptor.input_dim", 100); },
         "moss: adaptor_input_dim (100) != dec_hidden (32) * merge (4)"},
        {"heads", [](GgufFixture &f) { f.set_u32("stt.moss.encoder.n_heads", 5); },
         "moss: encoder d_model (32) not divisible by n_heads (5)"},
        {"kv heads", [](GgufFixture &f) { f.set_u32("stt.moss.decoder.n_kv_heads", 3); },
         "moss: n_heads (4) not divisible by n_kv_heads (3)"},
        {"hidden act", [](GgufFixture &f) { f.set_str("stt.moss.decoder.hidden_act", "gelu"); },
         "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"untied", [](GgufFixture &f) { f.set_bool("stt.moss.decoder.tie_word_embeddings", false); },
         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        {"vocab size", [](GgufFixture &f) { f.set_u32("stt.moss.decoder.vocab_size", 7); }, "moss: tokenizer vocab"},
        // A prompt id read from the file indexes the token embedding: past the vocabulary it is refused.
        {"audio id", [](GgufFixture &f) { f.set_u32("stt.moss.audio_token_id", 100000); },
         "moss: stt.moss.audio_token_id (100000) is outside the vocabulary"},
        {"digit id",
         [](GgufFixture &f) {
             // Ten entries, so the count is right and the refusal comes from the last value: the
             // range check covers negative ids and reaches the end of the array.
             f.set_i32_array("stt.moss.digit_tokens", {0, 1, 2, 3, 4, 5, 6, 7, 8, -1});
         },
         "moss: stt.moss.digit_tokens (-1) is outside the vocabulary"},
        {"suffix id",
         [](GgufFixture &f) {
             // The bad id comes second, so looking at the first entry alone would miss it. The
             // message names the id, not its index.
             f.set_i32_array("stt.moss.prompt_suffix_tokens", {1, 99999});
         },
         "moss: stt.moss.prompt_suffix_tokens (99999) is outside the vocabulary"},
    };
    for (const Case &c : cases) {
        // load_edited stops after the header here, so each of these refusals has to come from
        // load_header, before any weights are read.
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load_edited(c.edit, m); }, c.line, velora_test::LineMatch::fragment);
    }
}

TEST(MossLoad, MissingKeysAreRefused) {
    for (const char *key : {"stt.moss.encoder.n_layers", "stt.moss.audio_token_id", "stt.moss.digit_tokens",
                            "stt.moss.decoder.rope_theta", "stt.frontend.f_max"}) {
        SCOPED_TRACE(key);
        MossFixture::Options o;
        // The key is left out altogether, unlike the wrong values above. Just the status is
        // compared, so the wording for a missing key is free to change.
        o.omit_keys = {key};
        ModelPtr m;
        EXPECT_EQ(load_edited(o, m), VELORA_ERR_GGUF_LOAD);
    }
}

// Terms are offered only when the default suffix is the instruction rebuilt from its pieces.
TEST(MossLoad, HotwordsNeedTheWholeInstruction) {
    struct Case {
        const char *what;
        std::set<std::string> omit;
        const char *instruction;
        bool hotwords;
    };
    const std::vector<Case> cases = {
        {"all pieces", {}, "Transcribe", true},
        {"no tail", {"stt.moss.prompt_instruction_tail_tokens"}, "Transcribe", false},
        {"no head", {"stt.moss.prompt_instruction_head_tokens"}, "Transcribe", false},
        {"no instruction", {"stt.moss.prompt_instruction"}, "Transcribe", false},
        {"another text", {}, "Transcribed", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MossFixture::Options o;
        o.omit_keys = c.omit;
        const std::string text = c.instruction;
        o.edit = [&](GgufFixture &f) {
            // The edit must not write a key that the case leaves out, or "no instruction" could
            // end up testing a file that has one. The lambda holds c and text by reference; both
            // outlive the load below.
            if (c.omit.count("stt.moss.prompt_instruction") == 0) f.set_str("stt.moss.prompt_instruction", text);
        };
        ModelPtr m;
        // A missing or differing piece is no load error: the model loads and just stops offering
        // terms.
        ASSERT_EQ(load_edited(o, m), VELORA_OK);
        EXPECT_EQ(mo::moss_supports_hotwords(*m), c.hotwords);
        // The public feature bit has to agree with the internal answer, as callers see only the
        // bit.
        EXPECT_EQ((m->features & VELORA_FEATURE_VOCABULARY) != 0, c.hotwords);
        // With only the tail left out, the instruction and its head come back empty as well: the
        // pieces are kept together or not at all.
        if (c.omit.count("stt.moss.prompt_instruction_tail_tokens") != 0) {
            EXPECT_TRUE(m->hparams.prompt_instruction.empty());
            EXPECT_TRUE(m->hparams.instruction_head.empty());
        }
    }
}

// Bare hyperparameters for the span functions, with no model file. The placeholder id 99 lies
// outside the digit tokens 10 to 19, so spelled() can tell them apart.
mo::MossHParams span_params(float rate, int every, bool markers) {
    mo::MossHParams hp;
    hp.audio_token_id = 99;
    hp.audio_tokens_per_second = rate;
    hp.time_marker_every_seconds = every;
    hp.enable_time_marker = markers;
    for (int d = 0; d < 10; ++d)
        hp.digit_tokens.push_back(10 + d); // digit d is token 10 + d
    // Hop 160 and merge 4 at 16000 Hz give 2 * 160 * 4 = 1280 samples, or 80 ms, per audio token.
    // That matches a rate of 12.5; cases with another rate change only the marker spacing.
    hp.frontend.hop_length = 160;
    hp.frontend.sample_rate = 16000;
    hp.audio_merge_size = 4;
    return hp;
}

// The span's tokens as text: "a" per placeholder run length, digits as themselves.
std::string spelled(const std::vector<int32_t> &span) {
    std::string s;
    int run = 0;
    // Ends the current run of placeholders. An empty run writes nothing, so the two digits of a
    // number stay adjacent: {99, 99, 11, 12, 99} becomes "a2 1 2 a1 ".
    auto flush = [&] {
        if (run > 0) s += "a" + std::to_string(run) + " ";
        run = 0;
    };
    for (int32_t t : span) {
        if (t == 99) {
            ++run;
        } else {
            flush();
            // Takes every token other than 99 for a digit token, 10 to 19; another id would print
            // as some other character.
            s += static_cast<char>('0' + (t - 10));
            s += ' ';
        }
    }
    // Writes the placeholders after the last marker, which no digit follows to flush them.
    flush();
    return s;
}

TEST(MossSpan, TimeMarkersBetweenPlaceholders) {
    struct Case {
        float rate;
        int every;
        bool markers;
        int n;
        const char *spelled;
    };
    // The interval is rate * every cut to a whole number: 12.5 * 1 gives 12, so 25 placeholders
    // get markers after 12 and 24 and one is left over. A marker spells elapsed seconds, not its
    // ordinal: with every = 2 at rate 10, the markers after 20 and 40 read 2 and 4.
    const std::vector<Case> cases = {
        {12.5f, 1, true, 25, "a12 1 a12 2 a1 "}, // truncated interval: the markers drift
        {12.5f, 1, false, 25, "a25 "},
        {12.5f, 1, true, 0, ""},
        {12.5f, 0, true, 25, "a25 "},         // no spacing: no markers
        {0.5f, 1, true, 25, "a25 "},          // fewer than one token per interval
        {10.0f, 1, true, 20, "a10 1 a10 2 "}, // a multiple of the interval ends with a marker
        {10.0f, 2, true, 45, "a20 2 a20 4 a5 "},
        {12.5f, 1, true, 11, "a11 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        const mo::MossHParams hp = span_params(c.rate, c.every, c.markers);
        std::vector<int32_t> span, pos;
        mo::build_audio_span(hp, c.n, span, pos);
        EXPECT_EQ(spelled(span), c.spelled);
        // One position per placeholder and none for markers: 25 placeholders with two markers make
        // a span of 27 tokens but 25 positions. Each position must therefore skip the markers
        // before it.
        ASSERT_EQ(pos.size(), static_cast<size_t>(c.n));
        for (size_t i = 0; i < pos.size(); ++i)
            EXPECT_EQ(span[static_cast<size_t>(pos[i])], 99);
    }
    // Second 10 is spelled in two digit tokens after 120 placeholders.
    std::vector<int32_t> span, pos;
    mo::build_audio_span(span_params(12.5f, 1, true), 150, span, pos);
    const std::vector<int32_t> tail = {11, 10};
    // The first 11 followed directly by 10 can only be second 10, because the marker for second 1
    // is followed by a placeholder.
    auto at = std::search(span.begin(), span.end(), tail.begin(), tail.end());
    ASSERT_NE(at, span.end());
    EXPECT_EQ(std::count(span.begin(), at, 99), 120);
    // 150 / 12 gives 12 markers, the last after 144 placeholders: 150 + 9 + 6 = 165 tokens.
    EXPECT_EQ(span.size(), 150u + 9 + 2 * 3); // seconds 1-9 one digit, 10-12 two
}

TEST(MossSpan, TokenLengthAndLongestAudio) {
    const mo::MossHParams hp = span_params(12.5f, 1, true);
    struct Case {
        int64_t samples;
        int32_t tokens;
    };
    // Rounds up to whole tokens of 1280 samples: 1281 needs a second one, and 40000 / 1280 = 31.25
    // becomes 32. Zero and negative lengths give 0.
    for (const Case &c : std::vector<Case>{{0, 0}, {-5, 0}, {1, 1}, {1280, 1}, {1281, 2}, {32000, 25}, {40000, 32}})
        EXPECT_EQ(mo::audio_token_length(c.samples, hp), c.tokens) << c.samples;

    // Two prefix tokens, one suffix token and the 256 kept for output use 259 positions before any
    // audio.
    mo::MossHParams ctx = hp;
    ctx.prompt_prefix = {1, 2};
    ctx.prompt_suffix = {3};
    // 259 positions: 256 kept for output leaves none for audio.
    ctx.dec_max_positions = 259;
    EXPECT_EQ(mo::moss_max_audio_ms(ctx), 0);
    // 260: one audio token of 80 ms.
    ctx.dec_max_positions = 260;
    EXPECT_EQ(mo::moss_max_audio_ms(ctx), 80);
    // 286 leaves 27 positions: 25 tokens and their two markers (the 26th would need a third).
    ctx.dec_max_positions = 286;
    // Markers count against the context: 259 + 25 + 2 = 286.
    EXPECT_EQ(mo::moss_max_audio_ms(ctx), 25 * 80);
    // A zero hop leaves no duration per token, and the answer is 0 ms instead of a division by
    // zero.
    ctx.frontend.hop_length = 0;
    EXPECT_EQ(mo::moss_max_audio_ms(ctx), 0);
}

TEST(MossLoad, SmallContextFallsBackToTheHopFigure) {
    ModelPtr m;
    // 270 positions are fewer than the 19 of prompt overhead plus the 256 reserved, so no audio
    // fits. The load still succeeds.
    ASSERT_EQ(load_edited([](GgufFixture &f) { f.set_u32("stt.moss.decoder.max_position_embeddings", 270); }, m),
              VELORA_OK);
    EXPECT_EQ(m->caps.max_audio_ms, 0);
    EXPECT_TRUE(m->lm_context.valid);
    // With a longest audio of 0 there is nothing to divide by positions, so the figure comes from
    // the hop: 2 * 160 * 4 * 1000 / 16000 = 80 ms.
    EXPECT_DOUBLE_EQ(m->lm_context.ms_per_audio_token, 2.0 * 160 * 4 * 1000 / 16000);
}

TEST(MossLoad, SessionHook) {
    ModelPtr m;
    ASSERT_EQ(moss_test::load_fixture(fixture(), {}, m), VELORA_OK);
    moss_test::SessionPtr s = moss_test::session(*m);
    // Must stop the test on null, since ms() dereferences the session.
    ASSERT_NE(s, nullptr);
    // The session was made with n_ctx = 0, which gives the initial cache size and not the model's
    // full 4096 positions.
    EXPECT_EQ(moss_test::ms(s).kv.n_ctx, mo::k_initial_kv);
    velora_test::expect_foreign_model_refused(mo::init_context);
}

} // namespace
