// Loading moonshine models: capabilities, the hyper-parameter refusals with their messages in their
// order, special token ids outside the vocabulary, the weight catalog's refusals and the session hook.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_session.h"
#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using moonshine_test::ModelPtr;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::MoonshineFixture;
using velora_test::MoonshineProfile;

// Builds a fresh compact fixture, applies one edit to its metadata and loads it. The load stops
// after load_header by default, so a refusal seen through this helper comes from the header checks
// and not from tensors that no longer fit the edited values. Pass header_only = false to reach
// load_weights as well.
velora_status load_edited(const std::function<void(GgufFixture &)> &edit, ModelPtr &m, bool header_only = true) {
    MoonshineFixture::Options o;
    o.edit = edit;
    return moonshine_test::load_fixture(MoonshineFixture(MoonshineProfile::compact()), o, m, header_only);
}

// The unedited compact fixture is the baseline that the refusal tests depart from, so it has to
// load completely. This needs the full load, since the block counts below exist only once the
// weights are read.
TEST(MoonshineLoad, CapabilitiesFeaturesAndWeights) {
    ModelPtr m;
    // ASSERT rather than EXPECT: m is filled only when both load steps succeed, and the lines
    // below dereference it.
    ASSERT_EQ(moonshine_test::load_fixture(MoonshineFixture(MoonshineProfile::compact()), {}, m), VELORA_OK);
    EXPECT_EQ(m->variant, "moonshine-fixture");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    // The audio limit follows from the decoder's position limit at 250 ms a position: 64 positions
    // give 16000 ms.
    EXPECT_EQ(m->caps.max_audio_ms, 64 * 250);
    EXPECT_NE(m->features & 8u, 0u);
    EXPECT_FALSE(m->backend_name.empty());
    EXPECT_EQ(m->weights.enc_blocks.size(), 2u);
    EXPECT_EQ(m->weights.dec_blocks.size(), 2u);
    EXPECT_EQ(m->hparams.enc_n_kv_heads, 2);
    EXPECT_FLOAT_EQ(m->hparams.rope_theta, 10000.0f);
    ASSERT_EQ(m->languages().size(), 1u);
}

// Leaves out two optional keys and raises the position limit in one load. An absent variant reads
// as "moonshine" and an absent rotary factor as 0.9, where a missing required key would refuse the
// file.
TEST(MoonshineLoad, DefaultsVariantAndPositionLimit) {
    MoonshineFixture::Options o;
    o.omit_keys = {"stt.variant", "stt.moonshine.partial_rotary_factor"};
    o.edit = [](GgufFixture &f) { f.set_u32("stt.moonshine.decoder.max_position_embeddings", 448); };
    ModelPtr m;
    ASSERT_EQ(moonshine_test::load_fixture(MoonshineFixture(MoonshineProfile::compact()), o, m, true), VELORA_OK);
    EXPECT_EQ(m->variant, "moonshine");
    EXPECT_FLOAT_EQ(m->hparams.partial_rotary_factor, 0.9f);
    // 448 positions x 250 ms = 112000 ms, the same rule as the 64 positions of the baseline, so
    // the limit is derived from the file's key and is not a constant.
    EXPECT_EQ(m->caps.max_audio_ms, 112000);
}

// One refused load: a label for the failure output, the single change that makes the file
// unacceptable, and the message expected for it.
struct Refusal {
    const char *what;
    std::function<void(GgufFixture &)> edit;
    const char *message;
};

// Each case changes one key and leaves the rest of the fixture loadable, so the message belongs to
// that key's check. An edit must also pass the checks made before the one it aims at, or an
// earlier message appears instead.
TEST(MoonshineLoad, HyperParameterRefusals) {
    // The rotary cases turn on head_dim x factor cut to an integer. The fixture's encoder has 32 /
    // 2 = 16 values a head, and 16 x 0.9 = 14.4 gives 14, which is even and accepted. 16 x 0.6875
    // gives 11, which is odd; 16 x 0.1 = 1.6 gives 1; 32 heads leave a head width of 1, and 1 x
    // 0.9 gives 0. A factor shared by both stacks is reported for the encoder, so the decoder's
    // message needs an edit to the decoder's own head count.
    const std::vector<Refusal> cases = {
        {"zero encoder layers", [](GgufFixture &f) { f.set_u32("stt.moonshine.encoder.n_layers", 0); },
         "moonshine: encoder hparams must be positive"},
        {"encoder heads", [](GgufFixture &f) { f.set_u32("stt.moonshine.encoder.n_heads", 3); },
         "moonshine: enc d_model (32) not divisible by n_heads (3)"},
        {"zero vocabulary", [](GgufFixture &f) { f.set_u32("stt.moonshine.decoder.vocab_size", 0); },
         "moonshine: decoder hparams must be positive"},
        {"decoder heads", [](GgufFixture &f) { f.set_u32("stt.moonshine.decoder.n_heads", 5); },
         "moonshine: dec d_model (32) not divisible by n_heads (5)"},
        {"widths differ", [](GgufFixture &f) { f.set_u32("stt.moonshine.decoder.d_model", 64); },
         "moonshine: encoder d_model (32) != decoder d_model (64); cross-attn would mismatch"},
        {"encoder activation", [](GgufFixture &f) { f.set_str("stt.moonshine.encoder.activation", "relu"); },
         "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"decoder activation", [](GgufFixture &f) { f.set_str("stt.moonshine.decoder.activation", "gelu"); },
         "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"untied", [](GgufFixture &f) { f.set_bool("stt.moonshine.decoder.tie_word_embeddings", false); },
         "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
        {"attention bias", [](GgufFixture &f) { f.set_bool("stt.moonshine.attention_bias", true); },
         "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
        {"rotary 0", [](GgufFixture &f) { f.set_f32("stt.moonshine.partial_rotary_factor", 0.0f); },
         "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary 1.5", [](GgufFixture &f) { f.set_f32("stt.moonshine.partial_rotary_factor", 1.5f); },
         "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"front end", [](GgufFixture &f) { f.set_str("stt.frontend.type", "mel"); },
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"sample rate", [](GgufFixture &f) { f.set_u32("stt.frontend.sample_rate", 8000); },
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"four channels",
         [](GgufFixture &f) {
             // The first and last entries still equal the model width of 32, so only the number of
             // entries is wrong.
             f.set_i32_array("stt.moonshine.conv_stem.channels", {32, 64, 64, 32});
         },
         "moonshine: conv stem expected 3 entries each (channels=4, kernel_sizes=3, strides=3)"},
        {"zero stride",
         [](GgufFixture &f) {
             // A zero in the middle entry shows that the check covers more than the first one. The
             // message prints all three arrays, so changing the fixture's kernel sizes or channels
             // changes this expected text too.
             f.set_i32_array("stt.moonshine.conv_stem.strides", {64, 0, 2});
         },
         "moonshine: conv stem kernel sizes, strides and channels must be positive (kernel_sizes=[127, 7, 3], "
         "strides=[64, 0, 2], channels=[32, 64, 32])"},
        {"channels",
         [](GgufFixture &f) {
             // Three positive entries pass the count and sign checks. The last one still matches
             // the width of 32, so the refusal comes from the 16 in front.
             f.set_i32_array("stt.moonshine.conv_stem.channels", {16, 64, 32});
         },
         "moonshine: conv stem channels [16, 64, 32] disagree with enc_d_model=32"},
        {"groups", [](GgufFixture &f) { f.set_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 2); },
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        {"negative token", [](GgufFixture &f) { f.set_i32("stt.moonshine.eos_token_id", -1); },
         "moonshine: required KV \"stt.moonshine.eos_token_id\" missing or wrong type"},
        {"array type",
         [](GgufFixture &f) {
             // The count of three is right and only the element type is wrong; 8 in the message is
             // GGUF's type number for a string.
             f.set_str_array("stt.moonshine.conv_stem.strides", {"a", "b", "c"});
         },
         "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 8)"},
        {"not an array", [](GgufFixture &f) { f.set_u32("stt.moonshine.conv_stem.kernel_sizes", 3); },
         "moonshine: KV stt.moonshine.conv_stem.kernel_sizes is not an array"},
        {"optional type", [](GgufFixture &f) { f.set_str("stt.moonshine.rope_theta", "x"); },
         "moonshine: KV stt.moonshine.rope_theta has wrong type"},
        {"kv heads type", [](GgufFixture &f) { f.set_str("stt.moonshine.encoder.n_kv_heads", "x"); },
         "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
        // Heads of width 1 and rotary factors that leave no pair, or an odd count, to rotate.
        {"encoder head width 1", [](GgufFixture &f) { f.set_u32("stt.moonshine.encoder.n_heads", 32); },
         "moonshine: encoder rotary width 0 (head_dim 1 x partial_rotary_factor 0.9) must be even and at least 2"},
        {"decoder head width 1", [](GgufFixture &f) { f.set_u32("stt.moonshine.decoder.n_heads", 32); },
         "moonshine: decoder rotary width 0 (head_dim 1 x partial_rotary_factor 0.9) must be even and at least 2"},
        {"odd rotary width", [](GgufFixture &f) { f.set_f32("stt.moonshine.partial_rotary_factor", 0.6875f); },
         "moonshine: encoder rotary width 11 (head_dim 16 x partial_rotary_factor 0.6875) must be even and at least "
         "2"},
        {"one rotated dimension", [](GgufFixture &f) { f.set_f32("stt.moonshine.partial_rotary_factor", 0.1f); },
         "moonshine: encoder rotary width 1 (head_dim 16 x partial_rotary_factor 0.1) must be even and at least 2"},
        // Sizes of the KV cache and the padded heads.
        {"positions", [](GgufFixture &f) { f.set_u32("stt.moonshine.decoder.max_position_embeddings", 1u << 24); },
         "moonshine: stt.moonshine.decoder.max_position_embeddings=16777216 is too large (at most 4096)"},
        {"head padding", [](GgufFixture &f) { f.set_u32("stt.moonshine.pad_head_dim_to_multiple_of", 2147483647u); },
         "moonshine: stt.moonshine.pad_head_dim_to_multiple_of=2147483647 is too large (at most 256)"},
    };
    // The cases are independent, as load_edited builds a new fixture for each one.
    for (const Refusal &c : cases) {
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load_edited(c.edit, m); }, c.message);
    }
}

// A required key that is absent is refused with its name in the log. Two integers and a string are
// tried here, then an array, which is read by a different path with its own wording.
TEST(MoonshineLoad, MissingRequiredKeysAreNamed) {
    for (const char *key :
         {"stt.moonshine.decoder.vocab_size", "stt.moonshine.decoder_start_token_id", "stt.frontend.type"}) {
        SCOPED_TRACE(key);
        MoonshineFixture::Options o;
        o.omit_keys = {key};
        // A new capture for each key, so that a message logged for an earlier key cannot satisfy
        // this one's check.
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(moonshine_test::load_fixture(MoonshineFixture(MoonshineProfile::compact()), o, m, true),
                  VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(
            log.has(VELORA_LOG_ERROR, std::string("moonshine: required KV \"") + key + "\" missing or wrong type"));
    }
    MoonshineFixture::Options o;
    // For an array the message says "missing required KV" without quotes; a wrong element type or
    // a key that is no array has separate messages, covered in the refusal table.
    o.omit_keys = {"stt.moonshine.conv_stem.strides"};
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(moonshine_test::load_fixture(MoonshineFixture(MoonshineProfile::compact()), o, m, true),
              VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "moonshine: missing required KV stt.moonshine.conv_stem.strides"));
}

// The start token indexes the embedding and the end token the logits: ids at or past the
// vocabulary size are refused.
TEST(MoonshineLoad, SpecialTokenIdsOutsideTheVocabularyAreRefused) {
    // Taken from the fixture itself, so the boundary cases below stay on the boundary if the
    // compact vocabulary changes size.
    const int v = MoonshineFixture(MoonshineProfile::compact()).vocab();
    struct Case {
        const char *key;
        int value;
        bool ok;
    };
    // Valid ids run from 0 to v - 1. The id v is the first one refused and v + 100 lies well past
    // the end, while v - 1 must load, which would catch a check that is off by one. The bos and
    // pad ids are held to the same range as the start and end ids.
    for (const Case &c :
         {Case{"stt.moonshine.decoder_start_token_id", v, false}, Case{"stt.moonshine.eos_token_id", v + 100, false},
          Case{"stt.moonshine.bos_token_id", v, false}, Case{"stt.moonshine.pad_token_id", v, false},
          Case{"stt.moonshine.eos_token_id", v - 1, true}}) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
        LogCapture log;
        ModelPtr m;
        // The cast loses nothing because no case is negative; a negative id is refused earlier
        // with a different message, as the "negative token" case shows.
        const velora_status st =
            load_edited([&](GgufFixture &f) { f.set_u32(c.key, static_cast<uint32_t>(c.value)); }, m);
        if (c.ok) {
            EXPECT_EQ(st, VELORA_OK);
            continue;
        }
        EXPECT_EQ(st, VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, std::string("moonshine: ") + c.key + " (" + std::to_string(c.value) +
                                                  ") is outside the vocabulary (vocab_size " + std::to_string(v) +
                                                  ")"));
    }
}

// These refusals need the full load, since a header-only load does not reach load_weights and
// would not notice an absent tensor.
TEST(MoonshineLoad, CatalogRefusesMissingTensorsAndLayerCountsPastTheFile) {
    const MoonshineFixture fx(MoonshineProfile::compact());
    // One tensor from the encoder's convolutions, a bias from the last of the two decoder blocks,
    // and the token embedding. With tied embeddings there is no separate output matrix, so the
    // embedding has no substitute.
    for (const char *tensor : {"enc.conv.0.weight", "dec.blocks.1.ffn.fc1.bias", "dec.token_embd.weight"}) {
        SCOPED_TRACE(tensor);
        MoonshineFixture::Options o;
        o.omit_tensors = {tensor};
        ModelPtr m;
        EXPECT_EQ(moonshine_test::load_fixture(fx, o, m), VELORA_ERR_GGUF_LOAD);
    }
    MoonshineFixture::Options o;
    // The count is positive and so passes the zero check, but the fixture holds tensors for only
    // two encoder blocks.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.moonshine.encoder.n_layers", 100000); };
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(moonshine_test::load_fixture(fx, o, m), VELORA_ERR_GGUF_LOAD);
    // Matches only the start of the message, which leaves the text after "needs" free to change.
    EXPECT_TRUE(log.contains("moonshine: stt.moonshine.encoder.n_layers=100000 needs"));
}

TEST(MoonshineSession, InitContextTakesParametersAndRefusesOtherModels) {
    // Declared before the session, so the model is destroyed after it.
    ModelPtr m;
    ASSERT_EQ(moonshine_test::load_fixture(MoonshineFixture(MoonshineProfile::compact()), {}, m), VELORA_OK);
    // Uses 2 because the helper's default is 1: a KV type that was dropped on the way to the
    // session would show up below.
    auto s = moonshine_test::session(*m, 2);
    ASSERT_NE(s, nullptr);
    // The helper returns the base type; the downcast is valid because the session comes from this
    // family's own hook, and the null check above must precede the dereference.
    auto &ms = static_cast<velora::moonshine::MoonshineSession &>(*s);
    EXPECT_EQ(ms.kv_type, 2);
    EXPECT_EQ(velora::moonshine::kv_cache_type(ms), GGML_TYPE_F16);
    EXPECT_EQ(ms.kv.n_seq, 1);
    EXPECT_TRUE(ms.enc_flash);
    // Hands over the hook itself, so this check does not depend on the session made above.
    velora_test::expect_foreign_model_refused(velora::moonshine::moonshine_init_context);
}

} // namespace
