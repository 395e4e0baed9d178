// Loading moonshine_streaming models: capabilities, defaults, the hyper-parameter refusals with
// their messages in their order, special ids outside the vocabulary, the catalog and the session hook.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

namespace ms = velora::moonshine_streaming;
using mss_test::Fixture;
using mss_test::ModelPtr;
using mss_test::Profile;
using velora_test::GgufFixture;
using velora_test::LogCapture;

// Tests build the compact fixture, or a variant of it with a changed profile, and load it through
// the harness. They check the resulting model's fields, or the refusal's status and logged text.
// load_edited carries a change into the fixture's options: a callback that edits keys, and a set
// of keys to leave out. It asks for the header alone by default, since the refusals tested through
// it are decided before weights are read. WeightsAndSessions and WiderEncoderThanItsHeadsLoads
// read the weights as well. The prefix k covers the family's own keys, while stt.variant,
// stt.capability.* and stt.frontend.* lie outside it and are spelled out.
const std::string k = "stt.moonshine_streaming.";

// The edit may be null, which leaves omit as the sole change to the fixture. Pass header_only as
// false for a check that depends on tensors.
velora_status load_edited(const std::function<void(GgufFixture &)> &edit, ModelPtr &m, bool header_only = true,
                          std::set<std::string> omit = {}) {
    Fixture::Options o;
    o.edit = edit;
    o.omit_keys = std::move(omit);
    return mss_test::load_fixture(Fixture(Profile::compact()), o, m, header_only);
}

TEST(MoonshineStreamingLoad, CapabilitiesAndDefaults) {
    ModelPtr m;
    Fixture::Options o;
    // With these keys gone, the expectations below pin the fallbacks: the variant name, a rotary
    // factor of 0.8, streaming on, and encoder key-value heads equal to the 2 attention heads.
    o.omit_keys = {"stt.variant", k + "partial_rotary_factor", k + "encoder.n_kv_heads", k + "decoder.n_kv_heads",
                   "stt.capability.streaming"};
    o.edit = [](GgufFixture &f) {
        // An encoder frame is 320 samples, or 20 ms at 16 kHz, so 1500 positions correspond to the
        // 30000 ms expected of max_audio_ms.
        f.set_u32(k + "decoder.max_position_embeddings", 1500);
        f.set_i32_array(k + "encoder.sliding_windows", {3, 2, 3, 0}); // INT32 loads like UINT32
    };
    // A header-only load has to succeed even though this tensor is absent.
    o.omit_tensors = {"adapter.pos_emb.weight"};
    ASSERT_EQ(mss_test::load_fixture(Fixture(Profile::compact()), o, m, true), VELORA_OK);
    EXPECT_EQ(m->variant, "moonshine-streaming");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_TRUE(m->caps.streaming);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(m->caps.max_audio_ms, 30000);
    EXPECT_NE(m->features & 8u, 0u);
    EXPECT_FLOAT_EQ(m->hparams.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(m->hparams.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(m->hparams.cmvn_eps, 1e-6f);
    EXPECT_EQ(m->hparams.enc_n_kv_heads, 2);
    EXPECT_EQ(m->hparams.encoder_hidden_size, 32);
    EXPECT_EQ(m->hparams.sliding_windows, (std::vector<int32_t>{3, 2, 3, 0}));
    // The addresses are compared, so the model must point at the family's own arch object and not
    // at an equal copy.
    EXPECT_EQ(&velora::moonshine_streaming::arch, m->arch);
}

TEST(MoonshineStreamingLoad, WeightsAndSessions) {
    ModelPtr m;
    ASSERT_EQ(mss_test::load_fixture(Fixture(Profile::compact()), {}, m), VELORA_OK);
    EXPECT_FALSE(m->backend_name.empty());
    EXPECT_EQ(m->weights.enc_blocks.size(), 2u);
    EXPECT_EQ(m->weights.dec_blocks.size(), 2u);
    EXPECT_NE(m->weights.lm_head, nullptr);
    // The compact encoder and decoder are both 32 wide, so no adapter projection is expected and
    // its pointer stays null.
    EXPECT_EQ(m->weights.adapter_proj_w, nullptr);
    mss_test::SessionPtr s = mss_test::session(*m);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kv.buffer, nullptr) << "no cache before the first decode";
    EXPECT_EQ(s->kv.n_seq, 1);
    velora_test::expect_foreign_model_refused(ms::init_context);
    // A missing projection when the widths differ.
    Profile p = Profile::compact();
    // Three heads of 16 give 48, which keeps the decoder rule d_model = n_heads * head_dim. The
    // load therefore gets past the hyper-parameters and fails on the projection that widths 32 and
    // 48 require.
    p.dec_d_model = 48;
    p.dec_heads = 3;
    Fixture::Options o;
    o.omit_tensors = {"adapter.proj.weight"};
    LogCapture log;
    EXPECT_EQ(mss_test::load_fixture(Fixture(p), o, m), VELORA_ERR_GGUF_LOAD);
    // The status alone would not tell which tensor was missed, so the log has to name it.
    EXPECT_TRUE(log.contains("adapter.proj.weight"));
}

// One row of the refusal table: a label for failure output, the edit that spoils the fixture, and
// the message the load must log.
struct Refusal {
    const char *what;
    std::function<void(GgufFixture &)> edit;
    const char *message;
};

TEST(MoonshineStreamingLoad, HyperParameterRefusals) {
    // Each edit sets one key of a fixture that otherwise loads, so the message comes from the
    // check under test. Some values sit just past a bound: 2 heads of 17 need 34 of the encoder's
    // 32, and 2 of 15 fill 30 where the decoder needs exactly 32. A frame_len of 600000000 fits in
    // an int32, but the four input frames of one encoder frame would not. The token id 2^31 is one
    // past the largest int32 and is reported as not set.
    const std::vector<Refusal> cases = {
        {"zero encoder layers", [](GgufFixture &f) { f.set_u32(k + "encoder.n_layers", 0); },
         "moonshine_streaming: encoder hparams must be positive"},
        {"encoder heads too wide", [](GgufFixture &f) { f.set_u32(k + "encoder.head_dim", 17); },
         "moonshine_streaming: encoder d_model (32) < n_heads (2) * head_dim (17)"},
        {"zero vocabulary", [](GgufFixture &f) { f.set_u32(k + "decoder.vocab_size", 0); },
         "moonshine_streaming: decoder hparams must be positive"},
        {"decoder width", [](GgufFixture &f) { f.set_u32(k + "decoder.head_dim", 15); },
         "moonshine_streaming: decoder d_model (32) != n_heads (2) * head_dim (15)"},
        {"encoder activation", [](GgufFixture &f) { f.set_str(k + "encoder.activation", "relu"); },
         "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        {"decoder activation", [](GgufFixture &f) { f.set_str(k + "decoder.activation", "gelu"); },
         "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
        {"tied head", [](GgufFixture &f) { f.set_bool(k + "decoder.tie_word_embeddings", true); },
         "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
         "proj_out.weight)"},
        {"attention bias", [](GgufFixture &f) { f.set_bool(k + "attention_bias", true); },
         "moonshine_streaming: attention_bias=true is not supported"},
        {"rotary factor", [](GgufFixture &f) { f.set_f32(k + "partial_rotary_factor", 1.5f); },
         "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"front end", [](GgufFixture &f) { f.set_str("stt.frontend.type", "mel"); },
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {"sample rate", [](GgufFixture &f) { f.set_u32("stt.frontend.sample_rate", 8000); },
         "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"frame length", [](GgufFixture &f) { f.set_u32(k + "encoder.frame_len", 0); },
         "moonshine_streaming: invalid encoder frame_len=0"},
        {"frame length overflowing", [](GgufFixture &f) { f.set_u32(k + "encoder.frame_len", 600000000); },
         "moonshine_streaming: invalid encoder frame_len=600000000"},
        {"window count",
         [](GgufFixture &f) {
             // The array holds a left and a right window per layer, so the fixture's 2 layers need
             // 4 values and a fifth is refused.
             f.set_u32_array(k + "encoder.sliding_windows", {3, 2, 3, 0, 1});
         },
         "moonshine_streaming: encoder.sliding_windows length 5 != 2 * n_layers (2)"},
        {"window type",
         [](GgufFixture &f) {
             // The count of 4 is right here, which leaves the element type as the fault. The 6 in
             // the message is GGUF's type number for FLOAT32.
             f.set_f32_array(k + "encoder.sliding_windows", {3, 2, 3, 0});
         },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
         "(got 6)"},
        {"windows not an array", [](GgufFixture &f) { f.set_u32(k + "encoder.sliding_windows", 3); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
        {"hidden size", [](GgufFixture &f) { f.set_u32(k + "encoder_hidden_size", 48); },
         "moonshine_streaming: encoder_hidden_size (48) disagrees with encoder.d_model (32)"},
        {"token id 2^31", [](GgufFixture &f) { f.set_u32(k + "eos_token_id", 2147483648u); },
         "moonshine_streaming: special token IDs must be set"},
        {"start token outside the vocabulary", [](GgufFixture &f) { f.set_u32(k + "decoder_start_token_id", 5000); },
         "moonshine_streaming: stt.moonshine_streaming.decoder_start_token_id (5000) is outside the vocabulary "
         "(vocab_size 36)"},
        {"n_kv_heads of another type", [](GgufFixture &f) { f.set_str(k + "encoder.n_kv_heads", "2"); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
        {"cmvn eps of another type", [](GgufFixture &f) { f.set_u32(k + "cmvn_eps", 1); },
         "moonshine_streaming: KV stt.moonshine_streaming.cmvn_eps has wrong type"},
    };
    // All rows share one test, so the label is what tells a failing row from the others. Every row
    // gets a fixture of its own from load_edited, and no edit carries over.
    for (const Refusal &c : cases) {
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load_edited(c.edit, m); }, c.message);
    }
}

// The encoder may be wider than its heads together: 2 * 12 = 24 is below 32 and loads. The decoder
// has no such freedom, as its width must equal the product.
TEST(MoonshineStreamingLoad, WiderEncoderThanItsHeadsLoads) {
    ModelPtr m;
    Profile p = Profile::compact();
    p.enc_head_dim = 12;
    ASSERT_EQ(mss_test::load_fixture(Fixture(p), {}, m), VELORA_OK);
    EXPECT_EQ(m->hparams.enc_head_dim, 12);
}

TEST(MoonshineStreamingLoad, MissingRequiredKeys) {
    // Unlike the keys left out in CapabilitiesAndDefaults, these have no fallback, and the log
    // must give the full name of the missing one.
    for (const std::string &key : {k + "encoder.frame_len", k + "encoder.sliding_windows", k + "bos_token_id"}) {
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load_edited(nullptr, m, true, {key}), VELORA_ERR_GGUF_LOAD) << key;
        EXPECT_TRUE(log.contains(key)) << key;
    }
}

} // namespace
