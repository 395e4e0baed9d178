// cohere_v2 metadata: the accepted file, each refused layout with its line, the defaults of absent
// optional keys, the stem's stage count, the prompt checks and the checked prompt token ids.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "harness.h"
#include "model.h"
#include "support/log_capture.h"

namespace {

using cohere_v2_test::CohereV2Fixture;
using cohere_v2_test::CohereV2Profile;
using velora::cohere_v2::HParams;
using velora_test::GgufFixture;
using velora_test::LogCapture;

// Prefix of the family's own keys; stt.frontend and tokenizer keys are spelled out in full because
// they do not carry it.
const std::string P = "stt.cohere_v2.";

// One change to the compact fixture's metadata and the result expected from reading it. A null
// edit changes nothing, which suits the cases that only leave keys out.
struct Case {
    const char *what;
    std::function<void(GgufFixture &)> edit;
    std::vector<std::string> omit;
    velora_status status;
    const char *line; // exact error line (empty: none checked)
};

// Writes a new file for the case and reads it back through the real GGUF reader. Tensors are left
// out because read_hparams needs the metadata alone.
velora_status read_with(const Case &c, HParams &hp) {
    const CohereV2Fixture fx(CohereV2Profile::compact());
    CohereV2Fixture::Options o;
    o.with_tensors = false;
    o.edit = c.edit;
    o.omit_keys.insert(c.omit.begin(), c.omit.end());
    return cohere_v2_test::read(cohere_v2_test::write(fx, o), hp);
}

TEST(CohereV2HParams, FixtureReadsEveryField) {
    HParams hp;
    LogCapture log;
    ASSERT_EQ(cohere_v2_test::read(cohere_v2_test::scripted_path(), hp), VELORA_OK);
    // Three stages of stride 2 make the factor of 8.
    EXPECT_EQ(hp.encoder_n_subsampling_stages, 3);
    EXPECT_EQ(hp.encoder_head_dim, 8);
    EXPECT_EQ(hp.decoder_n_kv_heads, 2);
    EXPECT_EQ(hp.prompt_prefix_token_ids.size(), 2u);
    EXPECT_EQ(hp.prompt_default_transcript_style, "clean");
    EXPECT_EQ(hp.ts_boundary_dilations, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(hp.ctc_blank_id, 26);
    EXPECT_EQ(hp.ts_penalty, 0.1); // the double the shortest decimal of 0.1f denotes
    EXPECT_EQ(hp.frontend_pad_mode, "constant");
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 0u);
}

// Runs a table of single changes to an accepted file, so each refusal can be put down to the key
// that was edited. Accepted cases sit beside the refused ones to show which keys are optional and
// where a limit lies.
TEST(CohereV2HParams, RefusalsAndDefaults) {
    // These helpers return edits that capture by value, since the table keeps them after the
    // arguments are gone.
    auto u32 = [](const std::string &k, uint32_t v) { return [k, v](GgufFixture &f) { f.set_u32(k, v); }; };
    auto str = [](const std::string &k, const std::string &v) { return [k, v](GgufFixture &f) { f.set_str(k, v); }; };
    // Applies two edits in order, for cases where one key alone would not reach the check under
    // test. Both must be callable, as an empty std::function throws when it is called.
    auto both = [](std::function<void(GgufFixture &)> a, std::function<void(GgufFixture &)> b) {
        return [a, b](GgufFixture &f) {
            a(f);
            b(f);
        };
    };
    // The stage count is log2 of the factor, and stride to that power must give the factor back.
    // Factor 8 with stride 4 fails because 4^3 is 64; factor 6 fails because no whole number of
    // stride 2 stages gives 6. The factor 6 case sets the encoder and the ts key together so that
    // the two still agree.
    const Case cases[] = {
        {"factor 8 stride 4",
         u32(P + "encoder.subsampling_stride", 4),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: subsampling factor 8 is not stride^log2(factor)"},
        {"factor 6",
         both(u32(P + "encoder.subsampling_factor", 6), u32(P + "ts.subsampling_factor", 6)),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: subsampling factor 6 is not stride^log2(factor)"},
        {"classes equal to blank",
         u32(P + "ts.ctc.n_classes", 26),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: invalid word-timestamp head parameters"},
        {"qk_norm and attention_bias absent",
         nullptr,
         {P + "encoder.qk_norm", P + "encoder.attention_bias"},
         VELORA_OK,
         ""},
        {"pad mode absent", nullptr, {"stt.frontend.pad_mode"}, VELORA_OK, ""},
        {"pad mode reflect",
         str("stt.frontend.pad_mode", "reflect"),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: unsupported frontend (type mel, window hann, normalize per_feature, pad reflect, mels 16 vs "
         "encoder 16)"},
        {"max length 5 after 3 prefix tokens",
         both(u32(P + "generation.max_length", 5),
              [](GgufFixture &f) {
                  // With three prefix ids the limit falls between 5 and 6: this case is refused at
                  // 5, and the next one, with the same prefix, is accepted at 6. Changing the
                  // number of prompt tokens moves that limit.
                  f.set_i32_array(P + "prompt.prefix_token_ids", {2, 3, 3});
              }),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: generation.max_length 5 leaves no room after the prompt"},
        {"max length 6 after 3 prefix tokens",
         both(u32(P + "generation.max_length", 6),
              [](GgufFixture &f) {
                  f.set_i32_array(P + "prompt.prefix_token_ids", {2, 3, 3});
              }),
         {},
         VELORA_OK,
         ""},
        {"no languages",
         [](GgufFixture &f) {
             // Names and ids are emptied together so the two lists keep equal lengths. A model
             // without languages is accepted.
             f.set_str_array(P + "prompt.languages", {});
             f.set_i32_array(P + "prompt.language_token_ids", {});
         },
         {},
         VELORA_OK,
         ""},
        {"no styles",
         [](GgufFixture &f) {
             // The same change to the styles is refused, because the default style has to be one
             // of those listed.
             f.set_str_array(P + "prompt.transcript_styles", {});
             f.set_i32_array(P + "prompt.transcript_style_token_ids", {});
         },
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: malformed prompt KVs"},
        {"token id as INT32", [](GgufFixture &f) { f.set_i32("tokenizer.ggml.eos_token_id", 1); }, {}, VELORA_OK, ""},
        {"token id as string",
         str("tokenizer.ggml.bos_token_id", "2"),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: missing or malformed token id \"tokenizer.ggml.bos_token_id\""},
        {"gelu tanh",
         str(P + "ts.boundary.act", "gelu_tanh"),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: unsupported boundary head (groups 1, act gelu_tanh)"},
        {"relu encoder",
         str(P + "encoder.ffn_act", "relu"),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: unsupported encoder ffn_act \"relu\""},
        {"untied decoder",
         [](GgufFixture &f) { f.set_bool(P + "decoder.tied_head", false); },
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: unsupported decoder layout (cross heads 4, encoder_d_model 16, mlp_bias 0, attention_bias 0, "
         "tied 0, rope neox)"},
        {"default style not listed",
         str(P + "prompt.default_transcript_style", "plain"),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: default transcript style \"plain\" is not a listed style"},
        {"eos outside the vocabulary",
         u32("tokenizer.ggml.eos_token_id", 4000),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: invalid eos token id 4000"},
        {"kv heads not dividing",
         u32(P + "decoder.n_kv_heads", 3),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: invalid decoder dimensions"},
        {"n_fft not a power of two",
         u32("stt.frontend.n_fft", 500),
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: invalid frontend dimensions"},
        {"dilation 0",
         [](GgufFixture &f) {
             // The first dilation stays valid, so the refusal shows that entries after the first
             // are checked too.
             f.set_i32_array(P + "ts.boundary.dilations", {1, 0});
         },
         {},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: invalid word-timestamp head parameters"},
        {"missing layer count",
         nullptr,
         {P + "encoder.n_layers"},
         VELORA_ERR_GGUF_LOAD,
         "cohere_v2: required KV \"stt.cohere_v2.encoder.n_layers\" missing or wrong type"},
        // Every prompt id indexes the token embedding.
        {"auto language id outside the vocabulary",
         u32(P + "prompt.auto_language_token_id", 100000),
         {},
         VELORA_ERR_GGUF_LOAD,
         ""},
        {"style id outside the vocabulary",
         [](GgufFixture &f) {
             // A negative id covers the lower bound; the first entry is a valid one.
             f.set_i32_array(P + "prompt.transcript_style_token_ids", {10, -1});
         },
         {},
         VELORA_ERR_GGUF_LOAD,
         ""},
        {"language id outside the vocabulary",
         [](GgufFixture &f) {
             // The fixture has 41 tokens, ids 0 to 40, so 41 is the first id past the end and
             // catches a comparison that is off by one.
             f.set_i32_array(P + "prompt.language_token_ids", {6, 7, 41});
         },
         {},
         VELORA_ERR_GGUF_LOAD,
         ""},
        {"prefix id outside the vocabulary",
         [](GgufFixture &f) {
             // The bad id is again in the last place, so checking just the first prefix token
             // would not be enough.
             f.set_i32_array(P + "prompt.prefix_token_ids", {2, 99});
         },
         {},
         VELORA_ERR_GGUF_LOAD,
         ""},
    };
    for (const Case &c : cases) {
        // Fresh parameters and a fresh capture for each case keep values and error counts from
        // carrying over.
        HParams hp;
        LogCapture log;
        EXPECT_EQ(read_with(c, hp), c.status) << c.what;
        // An empty line skips the text comparison alone; the status and the number of errors are
        // still checked.
        if (*c.line != '\0') {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.what;
        }
        // A refusal logs exactly one error, so reading has to stop at the first failed check and
        // must not report the same fault again higher up. An accepted file logs none.
        EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), c.status == VELORA_OK ? 0u : 1u) << c.what;
    }
}

// The table checks the prompt ids by status and error count; here the message itself must give the
// full key and the offending value. 41 is one past the last valid id.
TEST(CohereV2HParams, PromptIdOutsideVocabularyNamesTheKey) {
    HParams hp;
    LogCapture log;
    const Case c{
        "", [](GgufFixture &f) { f.set_u32(P + "prompt.auto_language_token_id", 41); }, {}, VELORA_ERR_GGUF_LOAD, ""};
    EXPECT_EQ(read_with(c, hp), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("stt.cohere_v2.prompt.auto_language_token_id (41) is outside the vocabulary"));
}

// A file that asks for dither still loads, but the value is set to zero and the user is told once.
// The value appears as 1e-05, so the match depends on the number format of the log line.
TEST(CohereV2HParams, DitherIsDroppedWithOneWarning) {
    HParams hp;
    LogCapture log;
    const Case c{"", [](GgufFixture &f) { f.set_f32("stt.frontend.dither", 1e-5f); }, {}, VELORA_OK, ""};
    ASSERT_EQ(read_with(c, hp), VELORA_OK);
    EXPECT_EQ(hp.frontend_dither, 0.0f);
    EXPECT_EQ(log.count_at(VELORA_LOG_WARNING), 1u);
    EXPECT_TRUE(log.contains("stt.frontend.dither=1e-05 ignored (no dither)"));
}

TEST(CohereV2HParams, NullContextIsAnArgumentError) {
    HParams hp;
    // Called directly, because the harness's read returns a load error for a null context before
    // it gets to read_hparams.
    EXPECT_EQ(velora::cohere_v2::read_hparams(nullptr, hp), VELORA_ERR_INVALID_ARGUMENT);
}

// A float read from the file becomes the double that its shortest decimal form denotes, not the
// widened float. For 0.1f that is 0.1, where a plain cast gives about 0.100000001490116. 0.25 is
// exact in both types and comes out the same either way.
TEST(CohereV2HParams, PythonFloatOfF32) {
    EXPECT_EQ(velora::cohere_v2::python_float_from_f32(0.25f), 0.25);
    EXPECT_EQ(velora::cohere_v2::python_float_from_f32(0.1f), 0.1);
    // Guards the test itself: if the cast gave the same double, the check above would prove
    // nothing.
    EXPECT_NE(velora::cohere_v2::python_float_from_f32(0.1f), static_cast<double>(0.1f));
    EXPECT_EQ(velora::cohere_v2::python_float_from_f32(3.0e-7f), 3.0e-7);
    // NaN compares unequal to itself, so it needs isnan in place of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(velora::cohere_v2::python_float_from_f32(std::numeric_limits<float>::quiet_NaN())));
}

TEST(CohereV2HParams, FamilyInvariants) {
    velora_model m;
    // A bit set beforehand shows that the invariants are added to the existing features and do not
    // replace them: 0x1 becomes 0x80D.
    m.features = 0x1;
    velora::cohere_v2::apply_family_invariants(m);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.timestamp_kind, VELORA_TIMESTAMPS_WORD);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    EXPECT_EQ(m.features, 0x1u | 0x4u | 0x8u | 0x800u);
}

} // namespace
