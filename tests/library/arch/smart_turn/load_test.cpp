// Loading smart_turn models: the keys and their refusals in order, the window's frame arithmetic,
// the threshold bounds, the head catalogue, the turn information and the CPU default.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::SmartTurnFixture;
using velora_test::SmartTurnProfile;

// Pins what a plain load of the tiny fixture yields. The window length agrees with the encoder:
// max_audio_samples 16000 at 160 samples per mel frame is 100 frames, twice the 50 encoder
// positions, so changing one of these in the fixture means changing the others too.
TEST(SmartTurnLoad, TinyFixtureLoadsAsAClipTurnModel) {
    smart_turn_test::ModelPtr m;
    ASSERT_EQ(smart_turn_test::load_fixture(smart_turn_test::tiny_fixture(), {}, m), VELORA_OK);
    EXPECT_EQ(m->roles, static_cast<uint32_t>(VELORA_ROLE_TURN));
    EXPECT_NE(m->features & 8u, 0u);
    EXPECT_EQ(m->variant, "fixture-smart-turn");
    EXPECT_EQ(m->encoder.n_layers, 2);
    EXPECT_EQ(m->encoder.activation, "gelu");
    // No key in these tests names the head widths, and a load without head.cls.4.weight is refused
    // with "missing head tensors". These three checks therefore tie the widths to the head
    // tensors, for example 16 pooling units to the first dimension of head.pool.2.weight.
    EXPECT_EQ(m->pool_hidden, 16);
    EXPECT_EQ(m->cls_hidden1, 16);
    EXPECT_EQ(m->cls_hidden2, 8);
    EXPECT_FLOAT_EQ(m->head_norm_eps, 1e-5f);
    ASSERT_TRUE(m->mel.has_value());
    // The operations table works on a bare pointer, so the model must stay owned by m for as long
    // as the table is used on it.
    const velora::TurnInfo info = velora::smart_turn::k_turn_ops.info(m.get());
    EXPECT_EQ(info.max_audio_samples, 16000);
    EXPECT_EQ(info.frame_samples, 0);
    EXPECT_FALSE(info.flag);
    EXPECT_EQ(info.lookahead_frames, 0);
    EXPECT_DOUBLE_EQ(info.threshold, 0.5);
    // A clip model: the streaming slots stay empty.
    EXPECT_EQ(velora::smart_turn::k_turn_ops.step, nullptr);
    EXPECT_EQ(velora::smart_turn::k_turn_ops.reset, nullptr);
    EXPECT_EQ(velora::smart_turn::k_turn_ops.step_batch, nullptr);
}

TEST(SmartTurnLoad, OptionalKeysTakeTheirDefaults) {
    SmartTurnFixture::Options o;
    // The fixture writes its own variant, "fixture-smart-turn", so the default below shows that
    // the key was really left out. The activation default equals the fixture's own value, so that
    // check shows only that its absence is accepted.
    o.omit_keys = {"stt.variant", "stt.smart_turn.encoder.activation", "stt.smart_turn.waveform_normalize"};
    smart_turn_test::ModelPtr m;
    ASSERT_EQ(smart_turn_test::load_fixture(smart_turn_test::tiny_fixture(), o, m), VELORA_OK);
    EXPECT_EQ(m->variant, "smart-turn-v3.2");
    EXPECT_EQ(m->encoder.activation, "gelu");
    EXPECT_TRUE(m->waveform_normalize);
}

// Removes one key at a time from an otherwise complete file, so a refusal can only come from that
// key. The error must also name the key, which keeps one generic message from satisfying every
// round.
TEST(SmartTurnLoad, EveryRequiredKeyIsRequired) {
    const char *keys[] = {"stt.smart_turn.encoder.n_layers",       "stt.smart_turn.encoder.d_model",
                          "stt.smart_turn.encoder.n_heads",        "stt.smart_turn.encoder.ffn_dim",
                          "stt.smart_turn.encoder.num_mel_bins",   "stt.smart_turn.encoder.max_source_positions",
                          "stt.smart_turn.max_audio_samples",      "stt.smart_turn.threshold",
                          "stt.smart_turn.waveform_normalize_eps", "stt.frontend.n_fft"};
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        // Options are built afresh in each round; reusing them would carry an earlier omission
        // along, and the first missing key would hide the others.
        SmartTurnFixture::Options o;
        o.omit_keys = {key};
        // The capture has to exist before the load, because the refusal is logged during it.
        LogCapture capture;
        smart_turn_test::ModelPtr m;
        EXPECT_EQ(smart_turn_test::load_fixture(smart_turn_test::tiny_fixture(), o, m), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(capture.contains(key));
    }
}

struct ValueCase {
    const char *label;
    // Runs on the fixture's metadata to replace a single value, leaving the rest of the file
    // valid.
    std::function<void(GgufFixture &)> edit;
    const char *message; // the exact error line; NULL: only the status is checked
};

// Each case breaks one rule, and its exact line shows which check refused it. The window must be a
// whole number of 160-sample hops and give two mel frames per position: 16160 samples give 101
// frames instead of 100, while 40 positions ask for 80 frames, or 12800 samples, and so clash with
// 16000. NaN has its own case because it compares false with both bounds, so a check written only
// as "below 0 or above 1" would let it through. The last case stores the threshold as an integer
// and expects a refusal even though 1 is in range.
TEST(SmartTurnLoad, ValuesOutsideTheLayoutAreRefusedWithTheirLine) {
    const ValueCase cases[] = {
        {"heads that do not divide the width", [](GgufFixture &f) { f.set_u32("stt.smart_turn.encoder.n_heads", 5); },
         "smart_turn: invalid encoder hparams"},
        {"no layers", [](GgufFixture &f) { f.set_u32("stt.smart_turn.encoder.n_layers", 0); },
         "smart_turn: invalid encoder hparams"},
        {"another activation", [](GgufFixture &f) { f.set_str("stt.smart_turn.encoder.activation", "relu"); },
         "smart_turn: unsupported encoder activation \"relu\""},
        {"encoder mels unlike the front end's",
         [](GgufFixture &f) { f.set_u32("stt.smart_turn.encoder.num_mel_bins", 20); },
         "smart_turn: front end does not match the encoder (16 mels, 16000 Hz)"},
        {"a window off the hop", [](GgufFixture &f) { f.set_u32("stt.smart_turn.max_audio_samples", 16001); },
         "smart_turn: max_audio_samples 16001 does not give 100 mel frames"},
        {"a window of one frame too many", [](GgufFixture &f) { f.set_u32("stt.smart_turn.max_audio_samples", 16160); },
         "smart_turn: max_audio_samples 16160 does not give 100 mel frames"},
        {"an empty window", [](GgufFixture &f) { f.set_u32("stt.smart_turn.max_audio_samples", 0); },
         "smart_turn: max_audio_samples 0 does not give 100 mel frames"},
        {"positions unlike the window",
         [](GgufFixture &f) { f.set_u32("stt.smart_turn.encoder.max_source_positions", 40); },
         "smart_turn: max_audio_samples 16000 does not give 80 mel frames"},
        {"threshold above 1", [](GgufFixture &f) { f.set_f32("stt.smart_turn.threshold", 1.5f); },
         "smart_turn: invalid threshold or normalisation eps"},
        {"threshold below 0", [](GgufFixture &f) { f.set_f32("stt.smart_turn.threshold", -0.01f); },
         "smart_turn: invalid threshold or normalisation eps"},
        {"threshold NaN", [](GgufFixture &f) { f.set_f32("stt.smart_turn.threshold", std::nanf("")); },
         "smart_turn: invalid threshold or normalisation eps"},
        {"eps 0", [](GgufFixture &f) { f.set_f32("stt.smart_turn.waveform_normalize_eps", 0.0f); },
         "smart_turn: invalid threshold or normalisation eps"},
        {"another window", [](GgufFixture &f) { f.set_str("stt.frontend.window", "hamming"); },
         "smart_turn: Whisper front-end metadata rejected"},
        {"threshold of another type", [](GgufFixture &f) { f.set_u32("stt.smart_turn.threshold", 1); }, nullptr},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.label);
        SmartTurnFixture::Options o;
        o.edit = c.edit;
        LogCapture capture;
        smart_turn_test::ModelPtr m;
        EXPECT_EQ(smart_turn_test::load_fixture(smart_turn_test::tiny_fixture(), o, m), VELORA_ERR_GGUF_LOAD);
        // A refused load must leave the caller's pointer empty, not hand back a half-built model.
        EXPECT_EQ(m, nullptr);
        if (c.message != nullptr) {
            // Matches the whole line at error level, unlike the fragment search used for the
            // tensor cases, so rewording a message in the loader breaks this test.
            EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, c.message)) << c.message;
        }
    }
}

// Both ends of the range are allowed, the counterpart of the refused -0.01 and 1.5. The values 0
// and 1 are exact in float, so the comparison after widening to double is exact too.
TEST(SmartTurnLoad, ThresholdsAtTheBoundsLoad) {
    for (const float threshold : {0.0f, 1.0f}) {
        SmartTurnProfile p = SmartTurnProfile::tiny();
        p.threshold = threshold;
        smart_turn_test::ModelPtr m;
        ASSERT_EQ(smart_turn_test::load_fixture(SmartTurnFixture(p), {}, m), VELORA_OK) << threshold;
        EXPECT_DOUBLE_EQ(velora::smart_turn::k_turn_ops.info(m.get()).threshold, threshold);
    }
}

struct TensorCase {
    const char *label;
    // Changes the fixture's options, so a case can drop a tensor, reshape it or change its storage
    // type while the metadata keys stay as they were.
    std::function<void(SmartTurnFixture::Options &)> change;
    const char *message; // a fragment of the error lines; NULL: only the status is checked
};

// The keys are valid here and the tensors are not. Every message names the tensor at fault except
// the one for head.cls.4.weight, whose absence is reported for the head as a whole.
TEST(SmartTurnLoad, TensorsOutsideTheCatalogueAreRefused) {
    const TensorCase cases[] = {
        {"no front-end window", [](SmartTurnFixture::Options &o) { o.omit_tensors = {"frontend.window"}; },
         "smart_turn: frontend.mel_filterbank / frontend.window missing or unreadable"},
        {"a short filter bank",
         [](SmartTurnFixture::Options &o) {
             // The tiny model has 16 mel bands, so a bank with 15 is one band short.
             o.shapes["frontend.mel_filterbank"] = {201, 15};
         },
         "smart_turn: frontend.mel_filterbank / frontend.window missing or unreadable"},
        {"no head width", [](SmartTurnFixture::Options &o) { o.omit_tensors = {"head.cls.4.weight"}; },
         "smart_turn: missing head tensors"},
        {"no head offset", [](SmartTurnFixture::Options &o) { o.omit_tensors = {"head.cls.1.bias"}; },
         "head.cls.1.bias"},
        {"a two-unit pooling score",
         [](SmartTurnFixture::Options &o) {
             // Pooling needs one score per encoder frame, so the second dimension must be 1; with
             // 2 there would be two scores for each frame.
             o.shapes["head.pool.2.weight"] = {16, 2};
         },
         "head.pool.2.weight"},
        {"a classifier narrower than its norm",
         [](SmartTurnFixture::Options &o) { o.shapes["head.cls.1.weight"] = {12}; }, "head.cls.1.weight"},
        {"an F16 bias", [](SmartTurnFixture::Options &o) { o.types["head.cls.0.bias"] = GGML_TYPE_F16; },
         "head.cls.0.bias"},
        {"a missing encoder block tensor",
         [](SmartTurnFixture::Options &o) { o.omit_tensors = {"enc.blocks.1.ffn.fc2.bias"}; },
         "enc.blocks.1.ffn.fc2.bias"},
        {"an encoder narrower than its keys",
         [](SmartTurnFixture::Options &o) {
             // The window of 100 mel frames needs 50 positions, so a table of 49 is one short of
             // what the keys announce.
             o.shapes["enc.pos_emb.weight"] = {32, 49};
         },
         "enc.pos_emb.weight"},
    };
    for (const TensorCase &c : cases) {
        SCOPED_TRACE(c.label);
        SmartTurnFixture::Options o;
        c.change(o);
        LogCapture capture;
        smart_turn_test::ModelPtr m;
        EXPECT_EQ(smart_turn_test::load_fixture(smart_turn_test::tiny_fixture(), o, m), VELORA_ERR_GGUF_LOAD);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.contains(c.message)) << c.message;
        }
    }
}

// A metadata-only load must still answer info, since the window length comes from the keys. The
// mel front end is absent after such a load, so code that scores clips cannot rely on it.
TEST(SmartTurnLoad, MetadataOnlyLoadReadsTheHeaderAlone) {
    velora_model_load_params p;
    // Fills in the defaults first, so that metadata_only is the only setting that differs from an
    // ordinary load.
    velora_model_load_params_init(&p);
    p.metadata_only = true;
    smart_turn_test::ModelPtr m;
    ASSERT_EQ(smart_turn_test::load_fixture(smart_turn_test::tiny_fixture(), {}, m, &p), VELORA_OK);
    EXPECT_TRUE(m->metadata_only);
    EXPECT_FALSE(m->mel.has_value());
    EXPECT_EQ(velora::smart_turn::k_turn_ops.info(m.get()).max_audio_samples, 16000);
}

TEST(SmartTurnLoad, AnAutomaticLoadRunsOnTheCpuAndFlashOnlyWhenForced) {
    {
        // The inner scope releases this model before the variable is set, so the two loads share
        // no state and the first one sees the default.
        smart_turn_test::ModelPtr m;
        ASSERT_EQ(smart_turn_test::load_fixture(smart_turn_test::tiny_fixture(), {}, m), VELORA_OK);
        EXPECT_EQ(m->backend_name, "CPU");
        EXPECT_FALSE(m->encoder_flash);
    }
    // The variable has to be set before the second load, which is where encoder_flash gets its
    // value. The model is declared after it and is therefore destroyed first.
    velora_test::ScopedEnv force("VELORA_FORCE_FLASH", "1");
    smart_turn_test::ModelPtr m;
    ASSERT_EQ(smart_turn_test::load_fixture(smart_turn_test::tiny_fixture(), {}, m), VELORA_OK);
    EXPECT_TRUE(m->encoder_flash);
}

} // namespace
