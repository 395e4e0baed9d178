// Loading canary files: capabilities and the token-context block, the language table and its
// de-duplication, the sub-vocabularies, the size functions, and every refusal with its line
// (token ids, sub-vocabulary ranges and front-end values from the file checked before use).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary/canary_model.h"
#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using canary_test::ModelPtr;
using velora_test::CanaryFixture;
using velora_test::CanaryProfile;
using velora_test::GgufFixture;
using velora_test::LogCapture;

// The limits follow from the fixture's front end: 8 x 160 samples at 16 kHz last 80 ms, the time
// one audio token covers, and 5000 of them give 400000 ms.
TEST(CanaryLoad, CapabilitiesAndTokenContext) {
    const velora::canary::CanaryModel &m = canary_test::scripted_model();
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(m.features & 0x18u, 0x18u);
    EXPECT_NE(m.features & VELORA_FEATURE_TRANSCRIPT_PREFIX, 0u);
    // 5000 positions x 8 x 160 samples at 16 kHz.
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    EXPECT_TRUE(m.lm_context.valid);
    EXPECT_TRUE(m.lm_context.fixed_max_audio);
    EXPECT_EQ(m.lm_context.max_positions, 64);
    EXPECT_EQ(m.lm_context.prompt_overhead_tokens, 0);
    EXPECT_EQ(m.lm_context.generation_reserve_tokens, 512);
    EXPECT_DOUBLE_EQ(m.lm_context.ms_per_audio_token, 80.0);
    // Keys and values, each 16 wide, over 2 layers: 64 elements.
    EXPECT_EQ(m.lm_context.kv_elements_per_position, 2 * 16 * 2);
    EXPECT_EQ(m.hparams.eos_id, CanaryFixture::k_eos);
    EXPECT_EQ(m.weights.encoder.blocks.size(), 2u);
    EXPECT_EQ(m.weights.dec_blocks.size(), 2u);
    EXPECT_NE(m.weights.proj_w, nullptr);
    EXPECT_EQ(m.hparams.language_codes, (std::vector<std::string>{"en", "de", "fr"}));
}

// The prefix bit needs the canary2 format and, in addition, either a single vocabulary or
// consistent sub-vocabulary lists. The last case shows that a single vocabulary is not enough with
// the older format.
TEST(CanaryLoad, TranscriptPrefixFeatureFollowsFormatAndVocabularies) {
    struct Case {
        const char *format;
        bool single_sp;
        bool lists; // lang_codes / offsets / sizes written and consistent
        bool prefix_bit;
    };
    const Case cases[] = {{"canary2", true, false, true},
                          {"canary2", false, true, true},
                          {"canary2", false, false, false},
                          {"canary", true, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.single_sp ? " single" : " multi") + (c.lists ? " lists" : ""));
        CanaryProfile p = CanaryProfile::compact();
        p.prompt_format = c.format;
        p.single_sp = c.single_sp;
        const CanaryFixture fx(p);
        CanaryFixture::Options o;
        // Goes with the header_only load below: the file holds only metadata, so the weights hook
        // must not be run on it.
        o.with_tensors = false;
        // Lengths that disagree empty the lists without a message.
        if (!c.single_sp && !c.lists)
            o.edit = [](GgufFixture &f) { f.set_i32_array("stt.canary.tokenizer.lang_sizes", {5}); };
        ModelPtr m;
        ASSERT_EQ(canary_test::load_fixture(fx, o, m, true), VELORA_OK);
        EXPECT_EQ((m->features & VELORA_FEATURE_TRANSCRIPT_PREFIX) != 0, c.prefix_bit);
        // The lists end up empty both when a single vocabulary makes them pointless and when their
        // lengths disagree, here one size against two codes.
        EXPECT_EQ(m->hparams.lang_codes.empty(), !c.lists);
    }
}

// The table is filled from lang_codes first and general.languages second. After "en" and "de", the
// second list brings "de" and "en" again, which are dropped, and "it", which has no id in the
// file, so two entries remain.
TEST(CanaryLoad, LanguageTableTakesEachCodeOnceAndSkipsCodesWithoutIds) {
    CanaryProfile p = CanaryProfile::compact();
    p.single_sp = false; // lang_codes {"en", "de"} come first
    const CanaryFixture fx(p);
    CanaryFixture::Options o;
    o.with_tensors = false;
    o.omit_keys = {"stt.canary.special.lang.fr_id"};
    o.edit = [](GgufFixture &f) { f.set_str_array("general.languages", {"de", "it", "en"}); };
    ModelPtr m;
    LogCapture log;
    ASSERT_EQ(canary_test::load_fixture(fx, o, m, true), VELORA_OK);
    EXPECT_EQ(m->hparams.language_codes, (std::vector<std::string>{"en", "de"}));
    // The ids run parallel to the codes: entry i of one belongs to entry i of the other.
    EXPECT_EQ(m->hparams.language_ids, (std::vector<int32_t>{fx.piece_id("<|en|>"), fx.piece_id("<|de|>")}));
    // Skipping a code is not an error, so nothing may be logged at that level.
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 0u);
}

// An offset of -7 would be refused with several vocabularies. Here the ranges are dropped unread,
// while "fr" from the same group of keys still enters the language table, ahead of "en".
TEST(CanaryLoad, SingleVocabularyIgnoresRangesButKeepsLanguageCodes) {
    const CanaryFixture fx(CanaryProfile::compact());
    CanaryFixture::Options o;
    o.with_tensors = false;
    o.edit = [](GgufFixture &f) {
        f.set_str_array("stt.canary.tokenizer.lang_codes", {"fr"});
        f.set_i32_array("stt.canary.tokenizer.lang_offsets", {-7});
        f.set_i32_array("stt.canary.tokenizer.lang_sizes", {1 << 30});
        f.set_str_array("general.languages", {"en"});
    };
    ModelPtr m;
    ASSERT_EQ(canary_test::load_fixture(fx, o, m, true), VELORA_OK);
    EXPECT_TRUE(m->hparams.lang_offsets.empty());
    EXPECT_EQ(m->hparams.language_codes, (std::vector<std::string>{"fr", "en"}));
}

// Without the tokenizer's own key, the end token is taken from the id of the endoftext special
// token, which is itself required.
TEST(CanaryLoad, EndOfTextStandsInForAMissingTokenizerEos) {
    const CanaryFixture fx(CanaryProfile::compact());
    CanaryFixture::Options o;
    o.with_tensors = false;
    o.omit_keys = {"tokenizer.ggml.eos_token_id"};
    ModelPtr m;
    ASSERT_EQ(canary_test::load_fixture(fx, o, m, true), VELORA_OK);
    EXPECT_EQ(m->hparams.eos_id, fx.piece_id("<|endoftext|>"));
}

TEST(CanaryLoad, SizeFunctions) {
    struct Case {
        int frames, factor, expected;
    };
    // Neither plain rounding up nor plain rounding down fits all rows: 9 frames at factor 8 give
    // 2, while 10 at factor 3 give 3, not 4. A factor of 1 keeps the count, and a factor of 0
    // gives 0 instead of dividing by zero.
    const Case cases[] = {{1, 8, 1}, {8, 8, 1}, {9, 8, 2}, {0, 8, 0}, {10, 3, 3}, {7, 1, 7}, {5, 0, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(velora::canary::canary_predict_t_enc(c.frames, c.factor), c.expected) << c.frames << "/" << c.factor;
    const CanaryFixture fx(CanaryProfile::compact());
    CanaryFixture::Options o;
    o.with_tensors = false;
    // With no positions there is no length to derive, so the limit becomes 0 rather than an error.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.canary.encoder.pos_emb_max_len", 0); };
    ModelPtr m;
    ASSERT_EQ(canary_test::load_fixture(fx, o, m, true), VELORA_OK);
    EXPECT_EQ(m->caps.max_audio_ms, 0);
}

// One way to spoil the metadata and the line expected for it. A null edit changes nothing, an
// empty omit leaves no key out, and an empty line means that only the status is checked.
struct Refusal {
    const char *what;
    std::function<void(GgufFixture &)> edit;
    std::string omit;
    const char *line;
};

TEST(CanaryLoad, MetadataRefusals) {
    const CanaryFixture fx(CanaryProfile::compact());
    // Valid ids are 0 to v - 1, so v itself is the first one outside.
    const int32_t v = fx.vocab();
    const std::string outside = std::to_string(v);
    // The cases also pin the order of checks: n_fft 0 must get the line about positive dimensions,
    // while 400, positive but between 256 and 512, gets the one about powers of 2. The language id
    // 0xFFFFFFF0 would be -16 as a signed 32-bit number and must be refused as well. Some lines
    // stop early and match as fragments.
    const Refusal cases[] = {
        {"required size", nullptr, "stt.canary.decoder.vocab_size",
         "canary: required KV \"stt.canary.decoder.vocab_size\" missing or wrong type"},
        {"required id", nullptr, "stt.canary.special.pad_id",
         "canary: required special-token KV missing: stt.canary.special.pad_id"},
        {"id type", [](GgufFixture &f) { f.set_str("stt.canary.special.endoftext_id", "x"); }, "",
         "canary: special-token KV stt.canary.special.endoftext_id has wrong type"},
        {"optional id type", [](GgufFixture &f) { f.set_f32("stt.canary.special.pnc_id", 1.0f); }, "",
         "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
        {"language id type", [](GgufFixture &f) { f.set_str("stt.canary.special.lang.de_id", "x"); }, "",
         "canary: stt.canary.special.lang.de_id wrong type"},
        // The core's language reader refuses it first, without a line of its own.
        {"pairs type", [](GgufFixture &f) { f.set_u32("stt.translation.pairs", 1); }, "", ""},
        {"activation", [](GgufFixture &f) { f.set_str("stt.canary.decoder.activation", "gelu"); }, "",
         "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"decoder heads", [](GgufFixture &f) { f.set_u32("stt.canary.decoder.n_heads", 3); }, "",
         "canary: decoder d_model (16) not divisible by n_heads (3)"},
        {"encoder heads", [](GgufFixture &f) { f.set_u32("stt.canary.encoder.n_heads", 3); }, "",
         "canary: encoder d_model (16) not divisible by n_heads (3)"},
        {"n_fft 400", [](GgufFixture &f) { f.set_u32("stt.frontend.n_fft", 400); }, "",
         "canary: frontend n_fft (400) must be a power of 2"},
        {"n_fft 0", [](GgufFixture &f) { f.set_u32("stt.frontend.n_fft", 0); }, "",
         "canary: frontend dimensions must be positive"},
        {"hop 0", [](GgufFixture &f) { f.set_u32("stt.frontend.hop_length", 0); }, "",
         "canary: frontend dimensions must be positive"},
        {"rate", [](GgufFixture &f) { f.set_u32("stt.frontend.sample_rate", 8000); }, "", "canary: "},
        {"window", [](GgufFixture &f) { f.set_str("stt.frontend.window", "hamming"); }, "",
         "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
        {"normalize", [](GgufFixture &f) { f.set_str("stt.frontend.normalize", "all_features"); }, "",
         "canary: unsupported frontend normalize \"all_features\""},
        {"pad mode", [](GgufFixture &f) { f.set_str("stt.frontend.pad_mode", "edge"); }, "",
         "canary: unsupported frontend pad_mode \"edge\""},
        {"format", [](GgufFixture &f) { f.set_str("stt.canary.tokenizer.prompt_format", "canary3"); }, "",
         "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
        {"vocab", [](GgufFixture &f) { f.set_u32("stt.canary.decoder.vocab_size", 9); }, "",
         "canary: tokenizer vocab ("},
        {"no eos", nullptr, "stt.canary.special.endoftext_id", "canary: required special-token KV missing"},
        {"special id outside",
         [v](GgufFixture &f) { f.set_u32("stt.canary.special.startoftranscript_id", static_cast<uint32_t>(v)); }, "",
         "canary: stt.canary.special.startoftranscript_id"},
        {"optional id outside", [v](GgufFixture &f) { f.set_u32("stt.canary.special.translate_id", v + 100); }, "",
         "canary: stt.canary.special.translate_id"},
        {"language id outside", [](GgufFixture &f) { f.set_u32("stt.canary.special.lang.fr_id", 0xFFFFFFF0u); }, "",
         "canary: stt.canary.special.lang.fr_id"},
        {"width without projection",
         [](GgufFixture &f) {
             // Both edits are needed: differing widths are refused only when no projection sits
             // between encoder and decoder.
             f.set_bool("stt.canary.decoder.encoder_decoder_proj", false);
             f.set_u32("stt.canary.decoder.d_model", 32);
         },
         "", "canary: encoder d_model (16) differs from decoder d_model (32) without enc.proj"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        CanaryFixture::Options o;
        o.with_tensors = false;
        o.edit = c.edit;
        if (!c.omit.empty()) o.omit_keys = {c.omit};
        ModelPtr m;
        // Made anew for each case, so a line logged by an earlier one cannot satisfy this one.
        LogCapture log;
        EXPECT_EQ(canary_test::load_fixture(fx, o, m, true), VELORA_ERR_GGUF_LOAD);
        if (*c.line != '\0') {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
    }
}

TEST(CanaryLoad, SubVocabularyRangesMustLieInsideTheVocabulary) {
    CanaryProfile p = CanaryProfile::compact();
    p.single_sp = false;
    const CanaryFixture fx(p);
    const int v = fx.vocab();
    // Both lists need one entry for each of the two language codes. Lists of unequal length would
    // be emptied silently and never reach the range check.
    struct Case {
        std::vector<int32_t> offsets, sizes;
        bool ok;
    };
    // A range covers offset to offset + size and may end exactly at v: 10 + (v - 10) passes, 10 +
    // (v - 9) is one too far. Overlapping ranges are fine. A negative offset is refused even
    // though -1 + 2 ends inside, an empty range is refused, and 1 + 0x7FFFFFFF does not fit in 32
    // bits, so the sum must not be allowed to wrap.
    const Case cases[] = {{{0, 0}, {v, v}, true},   {{0, 10}, {10, v - 10}, true},
                          {{0, -1}, {v, 2}, false}, {{0, 10}, {v, v - 9}, false},
                          {{0, 0}, {v, 0}, false},  {{0, 1}, {v, 0x7FFFFFFF}, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.offsets) + testing::PrintToString(c.sizes));
        CanaryFixture::Options o;
        o.with_tensors = false;
        // Capturing c by reference works because the edit is used by the load within the same
        // iteration.
        o.edit = [&c](GgufFixture &f) {
            f.set_i32_array("stt.canary.tokenizer.lang_offsets", c.offsets);
            f.set_i32_array("stt.canary.tokenizer.lang_sizes", c.sizes);
        };
        ModelPtr m;
        LogCapture log;
        EXPECT_EQ(canary_test::load_fixture(fx, o, m, true), c.ok ? VELORA_OK : VELORA_ERR_GGUF_LOAD);
        // The line must appear exactly when the load is refused, so an accepted range may not log
        // it either.
        EXPECT_EQ(log.contains("lies outside the vocabulary"), !c.ok);
    }
}

// These cases load in full, because tensors are looked up only by the weights hook. The metadata
// stays valid, so the header stage passes and the refusal comes from the tensors.
TEST(CanaryLoad, TensorRefusals) {
    const CanaryFixture fx(CanaryProfile::compact());
    struct Case {
        const char *what;
        std::string omit;
        std::string reshape;
        std::vector<int64_t> shape;
        const char *line;
    };
    const Case cases[] = {
        {"embedding missing", "dec.embed.token.weight", "", {}, "canary: missing tensor \"dec.embed.token.weight\""},
        {"embedding shape", "", "dec.embed.token.weight", {16, 5}, "canary: dec.embed.token.weight shape [16,5]"},
        {"head bias", "dec.head.bias", "", {}, "dec.head.bias"},
        {"projection", "enc.proj.weight", "", {}, "enc.proj.weight"},
        {"decoder block", "dec.layer.1.ffn.down.bias", "", {}, "dec.layer.1.ffn.down.bias"},
    };
    for (const Case &c : cases) {
        // Fresh options for each case, so omissions and shapes do not add up from one to the next.
        CanaryFixture::Options o = fx.scripted_hello_world();
        if (!c.omit.empty()) o.omit_tensors = {c.omit};
        if (!c.reshape.empty()) {
            o.shapes[c.reshape] = c.shape;
            // The scripted values were made for the original shape and would not fit the 16 x 5 =
            // 80 elements of the new one.
            o.values.erase(c.reshape);
        }
        // Matches a fragment, since several cases give only the tensor's name as the expected
        // text.
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return canary_test::load_fixture(fx, o, m); }, c.line,
            velora_test::LineMatch::fragment);
    }
}

// The harness casts sessions to the canary type without a check, which relies on this hook
// accepting canary models only.
TEST(CanaryLoad, SessionRefusesAnotherFamilysModel) {
    velora_test::expect_foreign_model_refused(velora::canary::canary_init_context);
}

} // namespace
