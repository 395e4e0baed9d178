// gigaam metadata: every refusal with its message, the defaults, the language conditioning and what
// a loaded header publishes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using gigaam_test::ModelPtr;
using velora_test::GgufFixture;
using velora_test::GigaamFixture;
using velora_test::GigaamProfile;
using velora_test::LogCapture;

// One load that must fail. The profile is a valid model, `edit` overwrites or adds metadata keys,
// `omit` names keys to leave out, and `message` is the error expected. `edit` is null where
// leaving a key out is the whole change.
struct Refusal {
    const char *name;
    GigaamProfile profile;
    std::function<void(GgufFixture &)> edit;
    std::vector<std::string> omit;
    const char *message;
};

// Short names for the profiles, to keep the table below readable.
GigaamProfile conformer() { return GigaamProfile::conformer(); }
GigaamProfile zapformer() { return GigaamProfile::zapformer(); }
GigaamProfile languages() { return GigaamProfile::zapformer_languages(); }

TEST(GigaamHParams, RefusesBadMetadataWithItsMessage) {
    const std::string p = "stt.gigaam.";
    // Each entry departs from a profile that loads, so the expected message shows which check
    // refused it. When adding a case, keep the other keys consistent with each other, or an
    // earlier check may answer with its own message.
    const std::vector<Refusal> cases = {
        {"head kind",
         conformer(),
         [](GgufFixture &f) { f.set_str("stt.gigaam.head_kind", "tdt"); },
         {},
         "gigaam: unsupported stt.gigaam.head_kind=tdt"},
        {"encoder type",
         conformer(),
         [](GgufFixture &f) { f.set_str("stt.gigaam.encoder.type", "squeeze"); },
         {},
         "gigaam: unsupported stt.gigaam.encoder.type=squeeze (expected conformer or zapformer)"},
        {"heads divide width",
         conformer(),
         [](GgufFixture &f) { f.set_u32("stt.gigaam.encoder.n_heads", 5); },
         {},
         "gigaam: invariant d_model % n_heads != 0 (d_model=32, n_heads=5)"},
        {"attention model",
         conformer(),
         [](GgufFixture &f) { f.set_str("stt.gigaam.encoder.self_attention_model", "rel_pos"); },
         {},
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"conv norm",
         conformer(),
         [](GgufFixture &f) { f.set_str("stt.gigaam.encoder.conv_norm_type", "batch_norm"); },
         {},
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"max symbols",
         conformer(),
         [](GgufFixture &f) { f.set_i32("stt.gigaam.rnnt.max_symbols", 0); },
         {},
         "gigaam: stt.gigaam.rnnt.max_symbols must be positive, got 0"},
        {"vocab",
         conformer(),
         [](GgufFixture &f) { f.set_u32("stt.gigaam.predictor.vocab", 7); },
         {},
         "gigaam: pred_vocab (7) != joint_n_classes (33)"},
        {"two predictor layers",
         conformer(),
         [](GgufFixture &f) { f.set_u32("stt.gigaam.predictor.n_layers", 2); },
         {},
         "gigaam: stt.gigaam.predictor.n_layers=2 is not supported (the predictor has one layer)"},
        {"ctc feat_in",
         GigaamProfile::conformer("ctc"),
         [](GgufFixture &f) { f.set_u32("stt.gigaam.head.feat_in", 16); },
         {},
         "gigaam: ctc head.feat_in (16) != encoder.d_model (32)"},
        {"activation",
         zapformer(),
         [](GgufFixture &f) { f.set_str("stt.gigaam.encoder.activation", "gelu"); },
         {},
         "gigaam: unsupported Zapformer activation 'gelu'"},
        {"non-causal",
         zapformer(),
         [](GgufFixture &f) { f.set_bool("stt.gigaam.encoder.causal_frontend", false); },
         {},
         "gigaam: stt.gigaam.encoder.causal_frontend=false is not supported (only the causal frontend of GigaAM-v4 "
         "is validated)"},
        {"channels",
         zapformer(),
         [](GgufFixture &f) {
             // The message speaks of the frontend dimensions as a whole and does not name the
             // channel list.
             f.set_i32_array("stt.gigaam.encoder.frontend_channels", {4, 8});
         },
         {},
         "gigaam: invalid Zapformer frontend dimensions"},
        {"missing array",
         zapformer(),
         nullptr,
         {p + "encoder.stage_qdim"},
         "gigaam: required i32 array KV \"stt.gigaam.encoder.stage_qdim\" is missing, empty, or not an i32 array"},
        {"array length",
         zapformer(),
         [](GgufFixture &f) { f.set_i32_array("stt.gigaam.encoder.stage_heads", {2}); },
         {},
         "gigaam: stt.gigaam.encoder.stage_heads has 1 entries, expected 2 (the length of "
         "stt.gigaam.encoder.stage_layers)"},
        {"residual scales",
         zapformer(),
         [](GgufFixture &f) {
             // Stage 1 of this profile has two layers, so two scales are a wrong count: the list
             // does not hold one value per layer.
             f.set_f32_array("stt.gigaam.encoder.stage_1.residual_scales", {1.0f, 1.0f});
         },
         {},
         "gigaam: stage 1 residual scale count does not match layers"},
        {"odd qdim",
         zapformer(),
         [](GgufFixture &f) {
             // Both stages get the same odd value, so the rule that stages share one qdim is met
             // and the geometry check is what refuses the file. It reports stage 0, the first to
             // break it.
             f.set_i32_array("stt.gigaam.encoder.stage_qdim", {3, 3});
         },
         {},
         "gigaam: stage 0 has unsupported geometry (layers=1 dim=32 heads=2 qdim=3 vdim=8 ff_mult=2 conv_kernel=5 "
         "downsampling=1)"},
        {"even kernel",
         zapformer(),
         [](GgufFixture &f) {
             // The refusal is for stage 0, whose kernel of 4 is even; the message repeats the
             // stage's other values, which are the profile's own.
             f.set_i32_array("stt.gigaam.encoder.stage_conv_kernel", {4, 0});
         },
         {},
         "gigaam: stage 0 has unsupported geometry (layers=1 dim=32 heads=2 qdim=8 vdim=8 ff_mult=2 conv_kernel=4 "
         "downsampling=1)"},
        {"qdim differs",
         zapformer(),
         [](GgufFixture &f) {
             // A qdim of 4 is not refused for its geometry, as the odd 3 above is. What fails is
             // the rule that each stage has the qdim of stage 0.
             f.set_i32_array("stt.gigaam.encoder.stage_qdim", {8, 4});
         },
         {},
         "gigaam: stage 1 qdim 4 differs from stage 0 qdim 8"},
        {"layer total",
         zapformer(),
         [](GgufFixture &f) { f.set_u32("stt.gigaam.encoder.n_layers", 4); },
         {},
         "gigaam: Zapformer stage layer counts do not match n_layers"},
        {"feat_in",
         zapformer(),
         [](GgufFixture &f) { f.set_u32("stt.frontend.num_mels", 80); },
         {},
         "gigaam: stt.gigaam.encoder.feat_in=64 differs from stt.frontend.num_mels=80"},
        {"conformer with codes",
         conformer(),
         [](GgufFixture &f) {
             // Codes, embedding size and layer list are all given, so the set is complete; it is
             // refused because the encoder is a conformer.
             f.set_str_array("stt.gigaam.language.codes", {"ru"});
             f.set_u32("stt.gigaam.language.embedding_dim", 8);
             f.set_i32_array("stt.gigaam.language.film_layers", {0});
         },
         {},
         "gigaam: invalid language conditioning metadata"},
        {"dim without codes",
         conformer(),
         [](GgufFixture &f) { f.set_u32("stt.gigaam.language.embedding_dim", 8); },
         {},
         "gigaam: invalid language conditioning metadata"},
        {"film repeats",
         languages(),
         [](GgufFixture &f) {
             // Layer 2 exists in this three-layer encoder, so the repetition is the only thing
             // wrong.
             f.set_i32_array("stt.gigaam.language.film_layers", {2, 2});
         },
         {},
         "gigaam: invalid language conditioning metadata"},
        {"film past layers",
         languages(),
         [](GgufFixture &f) {
             // Layers are numbered from 0 over all stages, here 0 to 2, so 3 is one past the last.
             f.set_i32_array("stt.gigaam.language.film_layers", {0, 3});
         },
         {},
         "gigaam: invalid language conditioning metadata"},
        {"code auto",
         languages(),
         [](GgufFixture &f) {
             // "auto" cannot be a model's own code, because accepts_language already takes it as a
             // request on a model that does not list it.
             f.set_str_array("stt.gigaam.language.codes", {"ru", "auto"});
         },
         {},
         "gigaam: invalid or duplicate language code 'auto'"},
        {"code repeated",
         languages(),
         [](GgufFixture &f) {
             // The list keeps two entries, so only the repeated code can cause the refusal.
             f.set_str_array("stt.gigaam.language.codes", {"ru", "ru"});
         },
         {},
         "gigaam: invalid or duplicate language code 'ru'"},
        {"code empty",
         languages(),
         [](GgufFixture &f) {
             // The empty code is refused with the same message, which shows it as a pair of quotes
             // with nothing between them.
             f.set_str_array("stt.gigaam.language.codes", {"ru", ""});
         },
         {},
         "gigaam: invalid or duplicate language code ''"},
        {"window past transform",
         conformer(),
         [](GgufFixture &f) { f.set_u32("stt.frontend.win_length", 400); },
         {},
         "gigaam: invalid front end (n_fft=320, win_length=400, num_mels=64)"},
        {"missing key",
         conformer(),
         nullptr,
         {"stt.frontend.mel_norm"},
         "gigaam: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
    };
    // The fixture is built anew for each entry, so no edit carries over to the next. Only the
    // header is loaded, as these checks come before any weights are needed.
    for (const Refusal &c : cases) {
        GigaamFixture::Options o;
        o.edit = c.edit;
        o.omit_keys.insert(c.omit.begin(), c.omit.end());
        velora_test::expect_load_refused<ModelPtr>(
            c.name, [&](ModelPtr &m) { return gigaam_test::load_fixture(GigaamFixture(c.profile), o, m, true); },
            c.message);
    }
}

TEST(GigaamHParams, DefaultsOfAbsentKeys) {
    GigaamFixture::Options o;
    // Leaving out these four keys must not fail the load, unlike stt.frontend.mel_norm in the
    // table above, which is required. The checks below show what takes the place of the first
    // three: a conformer, 10 symbols per frame and a fixed variant name.
    o.omit_keys = {"stt.gigaam.encoder.type", "stt.gigaam.rnnt.max_symbols", "stt.variant", "stt.frontend.center"};
    ModelPtr m;
    ASSERT_EQ(gigaam_test::load_fixture(GigaamFixture(GigaamProfile::conformer()), o, m, true), VELORA_OK);
    EXPECT_FALSE(m->hparams.zapformer());
    EXPECT_EQ(m->hparams.max_symbols, 10);
    EXPECT_EQ(m->variant, "gigaam-v3-e2e-rnnt");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_EQ(m->caps.max_audio_ms, 0);
    // Both bits of the mask must be set; a plain test for non-zero would pass with one of them.
    EXPECT_EQ(m->features & 0xCu, 0xCu);
}

TEST(GigaamHParams, StageDownsamplingTakesOneOrTheLargest) {
    struct Case {
        std::vector<int32_t> factors;
        bool ok;
        int max;
    };
    // In {1, 2, 4} the largest factor is 4, and stage 1 with 2 is neither 1 nor 4, so the load is
    // refused. In {1, 2, 2} the largest is 2 and each stage has 1 or 2. With {1, 1, 1} the largest
    // is 1 itself.
    for (const Case &c : {Case{{1, 2, 2}, true, 2}, Case{{1, 2, 4}, false, 0}, Case{{1, 1, 1}, true, 1}}) {
        GigaamProfile p = GigaamProfile::zapformer();
        // The profile has two stages, of one and two layers. The third is a copy of the second,
        // which brings the total to 1 + 2 + 2 = 5; n_layers has to follow, or the load would be
        // refused for the layer total instead.
        p.stages.push_back(p.stages[1]);
        p.n_layers = 5;
        for (size_t i = 0; i < 3; ++i)
            p.stages[i].downsampling = c.factors[i];
        // The capture has to exist before the load, or the error logged during it would be missed.
        LogCapture log;
        ModelPtr m;
        const velora_status st = gigaam_test::load_fixture(GigaamFixture(p), {}, m, true);
        EXPECT_EQ(st, c.ok ? VELORA_OK : VELORA_ERR_GGUF_LOAD);
        if (c.ok) {
            EXPECT_EQ(m->hparams.max_downsampling, c.max);
        } else {
            // The message names 4, the factor of stage 2, while refusing stage 1: the largest
            // factor is found over all stages before any stage is judged.
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "gigaam: stage 1 downsampling 2 is not supported (each stage must "
                                                  "use 1 or the largest factor, 4)"));
        }
    }
}

TEST(GigaamHParams, LanguageConditionedModelPublishesItsCodes) {
    ModelPtr m;
    ASSERT_EQ(gigaam_test::load_fixture(GigaamFixture(GigaamProfile::zapformer_languages()), {}, m, true), VELORA_OK);
    EXPECT_EQ(m->languages(), (std::vector<std::string>{"ru", "en"}));
    // "auto" is accepted although the published list holds only "ru" and "en", while an unlisted
    // code such as "de" is refused.
    EXPECT_TRUE(m->accepts_language("auto"));
    EXPECT_TRUE(m->accepts_language("en"));
    EXPECT_FALSE(m->accepts_language("de"));
    // Accepting "auto" does not make the model claim language detection: the capability stays
    // false.
    EXPECT_FALSE(m->caps.lang_detect);
    EXPECT_EQ(m->hparams.film_layers, (std::vector<int32_t>{1}));
}

} // namespace
