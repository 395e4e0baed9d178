// Loading voxtral_realtime models: capabilities and ids, the key refusals with their messages in the
// family's order, the window the streaming ring serves (refused at load), the tensor catalog and the
// session's first decoder cache.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "support/family_load.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using namespace voxtral_realtime_test;
using velora_test::GgufFixture;
using velora_test::LogCapture;

// The fixture comes back as a const reference, so a test cannot change what another one loads.
// Variations go through the Options given to load_fixture, by editing or omitting keys and
// tensors.
const VoxtralRealtimeFixture &fixture() {
    return velora_test::compact_fixture<VoxtralRealtimeFixture, VoxtralRealtimeProfile>();
}

// Loads the shared fixture with some keys changed or left out. The default stops after
// load_header, which is enough for a check made on keys alone; pass header_only = false when
// load_weights has to run too. An empty edit is accepted: the cases that only omit keys pass
// nullptr.
velora_status load_edited(const std::function<void(GgufFixture &)> &edit, ModelPtr &m, bool header_only = true,
                          std::set<std::string> omit = {}) {
    VoxtralRealtimeFixture::Options o;
    o.edit = edit;
    o.omit_keys = std::move(omit);
    return load_fixture(fixture(), o, m, header_only);
}

TEST(VoxtralRealtimeLoad, CapabilitiesIdsAndWeights) {
    ModelPtr m;
    ASSERT_EQ(load_fixture(fixture(), {}, m), VELORA_OK);
    EXPECT_EQ(m->variant, "voxtral-realtime-fixture");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_TRUE(m->caps.streaming);
    EXPECT_TRUE(m->caps.realtime);
    EXPECT_EQ(m->caps.max_audio_ms, 0);
    EXPECT_FALSE(m->lm_context.valid);
    EXPECT_EQ(m->features & 0x08u, 0x08u);
    EXPECT_EQ(m->ids.bos, VoxtralRealtimeFixture::k_bos);
    EXPECT_EQ(m->ids.eos, VoxtralRealtimeFixture::k_eos);
    EXPECT_EQ(m->ids.streaming_pad, VoxtralRealtimeFixture::k_pad);
    // These are the 32 tokens of silence placed before the recording, which the offline padding
    // and the streaming prompt both count on.
    EXPECT_EQ(m->ids.left_pad_tokens, 32);
    EXPECT_EQ(m->tokenizer(), &m->vocab);
    EXPECT_TRUE(m->mel.has_value());
    EXPECT_EQ(m->weights.enc_blocks.size(), 2u);
    // Fatal on purpose: with an empty block list the loop below would pass without checking
    // anything.
    ASSERT_EQ(m->weights.dec_blocks.size(), 2u);
    for (const auto &b : m->weights.dec_blocks) {
        ASSERT_NE(b.gate_up, nullptr);
        // The gate and up matrices sit in one tensor, hence twice the intermediate width in ne[1].
        // That is why a file storing the two with different types is refused, as TensorCatalog
        // checks.
        EXPECT_EQ(b.gate_up->ne[1], 2 * fixture().profile().intermediate);
    }
}

// The pad id is optional, but a value that is present must be a u32 that names a token. With 65
// tokens the valid ids are 0 to 64, so 33 loads and 5000 does not. 0x80000000 can be read as a u32
// but becomes -2147483648 as an int32_t, so it meets the sign check and its own message. The -1 in
// the refused cases is a filler that no check reads.
TEST(VoxtralRealtimeLoad, StreamingPadId) {
    struct Case {
        const char *what;
        std::function<void(GgufFixture &)> edit;
        bool omit;
        velora_status status;
        int32_t pad;
        const char *message;
    };
    const std::string key = "stt.voxtral_realtime.streaming_pad_token_id";
    const std::vector<Case> cases = {
        {"absent: 32", nullptr, true, VELORA_OK, 32, nullptr},
        {"given", [&](GgufFixture &f) { f.set_u32(key, 33); }, false, VELORA_OK, 33, nullptr},
        {"2^31 reads but is negative", [&](GgufFixture &f) { f.set_u32(key, 0x80000000u); }, false,
         VELORA_ERR_GGUF_LOAD, -1, "voxtral_realtime: invalid streaming_pad token id"},
        {"past the vocabulary", [&](GgufFixture &f) { f.set_u32(key, 5000); }, false, VELORA_ERR_GGUF_LOAD, -1,
         "voxtral_realtime: stt.voxtral_realtime.streaming_pad_token_id (5000) is outside the vocabulary "
         "(vocab_size 65)"},
        {"wrong type", [&](GgufFixture &f) { f.set_f32(key, 1.0f); }, false, VELORA_ERR_GGUF_LOAD, -1,
         "voxtral_realtime: streaming_pad_token_id wrong type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that an error logged by an earlier case cannot satisfy
        // this one.
        LogCapture log;
        ModelPtr m;
        std::set<std::string> omit;
        if (c.omit) omit.insert(key);
        ASSERT_EQ(load_edited(c.edit, m, true, omit), c.status);
        // Only a successful load leaves a model in m; after a refusal the pointer must not be
        // followed.
        if (c.status == VELORA_OK) {
            EXPECT_EQ(m->ids.streaming_pad, c.pad);
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.message)) << c.message;
        }
    }
}

TEST(VoxtralRealtimeLoad, RefusesWhatTheGraphsCannotRun) {
    struct Case {
        const char *what;
        std::function<void(GgufFixture &)> edit;
        const char *message;
    };
    // The edits capture these prefixes by reference and run later, inside the loop, so both
    // strings have to stay alive until the last load in this test.
    const std::string e = "stt.voxtral_realtime.encoder.", d = "stt.voxtral_realtime.decoder.";
    // Each case breaks one key of a fixture that otherwise loads, and the expected text shows
    // which check answers first. With a zero downsample the projector width is compared with 32 *
    // 0 = 0 and that mismatch is reported, before the check that the factor is positive. The
    // latter's message is therefore reached through audio_length_per_tok. Reordering the checks in
    // the loader changes these messages.
    const std::vector<Case> cases = {
        {"encoder GQA", [&](GgufFixture &f) { f.set_u32(e + "n_kv_heads", 1); },
         "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        {"zero encoder window", [&](GgufFixture &f) { f.set_u32(e + "sliding_window", 0); },
         "voxtral_realtime: encoder hparams must be positive"},
        {"projector width", [&](GgufFixture &f) { f.set_u32("stt.voxtral_realtime.projector.input_dim", 100); },
         "voxtral_realtime: projector input_dim (100) != enc_d_model*downsample (128)"},
        {"heads", [&](GgufFixture &f) { f.set_u32(d + "n_kv_heads", 3); },
         "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
        {"untied head", [&](GgufFixture &f) { f.set_bool(d + "tie_word_embeddings", false); },
         "voxtral_realtime: decoder expects tied lm_head"},
        {"decoder activation", [&](GgufFixture &f) { f.set_str(d + "hidden_act", "gelu"); },
         "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        {"encoder activation", [&](GgufFixture &f) { f.set_str(e + "hidden_act", "relu"); },
         "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
        {"projector activation",
         [&](GgufFixture &f) { f.set_str("stt.voxtral_realtime.projector.hidden_act", "silu"); },
         "voxtral_realtime: unsupported projector hidden_act \"silu\""},
        {"time embedding", [&](GgufFixture &f) { f.set_u32("stt.voxtral_realtime.time.embed_dim", 16); },
         "voxtral_realtime: time_embed_dim (16) != dec_hidden (32)"},
        {"front end", [&](GgufFixture &f) { f.set_str("stt.frontend.type", "fbank"); },
         "voxtral_realtime: unsupported frontend type \"fbank\""},
        {"vocabulary", [&](GgufFixture &f) { f.set_u32(d + "vocab_size", 64); },
         "voxtral_realtime: tokenizer vocab (65) != decoder vocab_size (64)"},
        // The streaming ring serves windows up to 1024 frames: a wider one is refused here rather than
        // in the middle of a stream.
        {"encoder window past the ring", [&](GgufFixture &f) { f.set_u32(e + "sliding_window", 1025); },
         "voxtral_realtime: encoder sliding_window (1025) exceeds the streaming limit of 1024 frames"},
        {"zero downsample", [&](GgufFixture &f) { f.set_u32("stt.voxtral_realtime.projector.downsample_factor", 0); },
         "voxtral_realtime: projector input_dim (128) != enc_d_model*downsample (0)"},
        {"zero audio length per token",
         [&](GgufFixture &f) { f.set_u32("stt.voxtral_realtime.projector.audio_length_per_tok", 0); },
         "voxtral_realtime: projector downsample_factor (4) and audio_length_per_tok (0) must be positive"},
    };
    for (const Case &c : cases) {
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load_edited(c.edit, m); }, c.message);
    }
    // A window of exactly 1024 loads; the decoder may group its query heads.
    ModelPtr m;
    // Together with the refusal of 1025 above, this pins the limit as inclusive.
    EXPECT_EQ(load_edited([&](GgufFixture &f) { f.set_u32(e + "sliding_window", 1024); }, m), VELORA_OK);
}

TEST(VoxtralRealtimeLoad, KeysAndTokenizer) {
    struct Case {
        const char *omit;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"stt.voxtral_realtime.encoder.n_layers",
         "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.n_layers\" missing or wrong type"},
        {"stt.frontend.global_log_mel_max",
         "voxtral_realtime: required KV \"stt.frontend.global_log_mel_max\" missing or wrong type"},
        {"tokenizer.ggml.eos_token_id", "voxtral_realtime: tokenizer missing bos/eos id"},
    };
    // header_only is false here, so a key that load_header let through would still have to be
    // caught by load_weights. The refusal may come from either hook.
    for (const Case &c : cases) {
        velora_test::expect_load_refused<ModelPtr>(
            c.omit, [&](ModelPtr &m) { return load_edited(nullptr, m, false, {c.omit}); }, c.message);
    }
    ModelPtr m;
    // A missing tie_word_embeddings counts as tied and loads, while an explicit false is refused
    // in the test above.
    EXPECT_EQ(load_edited(nullptr, m, true, {"stt.voxtral_realtime.decoder.tie_word_embeddings"}), VELORA_OK);
}

TEST(VoxtralRealtimeLoad, TensorCatalog) {
    struct Case {
        const char *what;
        VoxtralRealtimeFixture::Options o;
        const char *fragment;
    };
    // The cases are created empty and filled in afterwards, because each one sets a different
    // member of its Options.
    std::vector<Case> cases(3);
    cases[0] = {"missing", {}, "missing tensor \"dec.blocks.1.ada.linear_2.weight\""};
    cases[0].o.omit_tensors = {"dec.blocks.1.ada.linear_2.weight"};
    cases[1] = {"gate and up types", {}, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 0"};
    // Only one tensor of the pair gets another type. This case changes the up matrix of decoder
    // layer 0 and the next the gate of encoder layer 1, so the check is exercised from both sides
    // and beyond the first layer.
    cases[1].o.types["dec.blocks.0.ffn.up.weight"] = GGML_TYPE_F16;
    cases[2] = {"encoder gate and up types", {}, "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 1"};
    cases[2].o.types["enc.blocks.1.ffn.gate.weight"] = GGML_TYPE_F16;
    for (const Case &c : cases) {
        // Tensors are checked while weights load, so this uses the full load_fixture. The expected
        // text is matched as part of a line, since the missing-tensor case gives only the end of
        // its message.
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load_fixture(fixture(), c.o, m); }, c.fragment,
            velora_test::LineMatch::fragment);
    }
}

TEST(VoxtralRealtimeLoad, SessionsStartWithA2048PositionCache) {
    ModelPtr m = loaded(fixture());
    ASSERT_NE(m, nullptr);
    // The requested context has no influence on the first cache: none (0), a smaller one (64) and
    // a far larger one (100000) all give 2048 positions. Growth happens later, when a run or a
    // stream needs more.
    for (int n_ctx : {0, 64, 100000}) {
        SessionPtr s = session(*m, 0, n_ctx);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(vs(s).kv.n_ctx, 2048);
        EXPECT_EQ(vs(s).kv.k->type, GGML_TYPE_F16);
        // -1 marks that no delay has been set up yet; it cannot be confused with a real one, since
        // the delays a stream accepts start at 1.
        EXPECT_EQ(vs(s).scales.delay, -1);
        EXPECT_EQ(vs(s).stream.delay, -1);
    }
    // The temporary session lives until the end of this full expression, so reading its cache type
    // here is valid. Type 1 selects F32, where the 0 used above gave F16.
    EXPECT_EQ(vs(session(*m, 1)).kv.k->type, GGML_TYPE_F32);
}

} // namespace
