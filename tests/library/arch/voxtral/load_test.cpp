// Loading voxtral models: capabilities, the maximum audio and the token-context block, the key and
// tensor refusals with their messages, the control tokens and the session hook.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral/hparams.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using namespace voxtral_test;
using velora_test::GgufFixture;
using velora_test::LogCapture;
namespace vx = velora::voxtral;

const VoxtralFixture &fixture() { return velora_test::compact_fixture<VoxtralFixture, VoxtralProfile>(); }

// The edit is applied to the fixture's file before it is loaded. Only the header hook runs by
// default, which is enough for rules about keys and the tokenizer; pass false to load the weights
// too.
velora_status load_edited(const std::function<void(GgufFixture &)> &edit, ModelPtr &m, bool header_only = true) {
    VoxtralFixture::Options o;
    o.edit = edit;
    return load_fixture(fixture(), o, m, header_only);
}

TEST(VoxtralLoad, CapabilitiesSpecialsAndWeights) {
    ModelPtr m;
    ASSERT_EQ(load_fixture(fixture(), {}, m), VELORA_OK);
    EXPECT_EQ(m->variant, "voxtral-fixture");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_TRUE(m->caps.translate);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    // Masking with the same two bits requires both to be set and ignores any other feature.
    EXPECT_EQ(m->features & ((1u << 3) | VELORA_FEATURE_INSTRUCT), (1u << 3) | VELORA_FEATURE_INSTRUCT);
    EXPECT_TRUE(m->mel.has_value());
    EXPECT_EQ(m->weights.enc.enc_blocks.size(), 2u);
    ASSERT_EQ(m->weights.dec_blocks.size(), 2u);
    // The loader keeps a block's gate and up matrices as one tensor, so each block must have it.
    for (const auto &b : m->weights.dec_blocks)
        ASSERT_NE(b.gate_up, nullptr);
    // The fixture has an output matrix of its own, so the head must not fall back to the token
    // embedding.
    EXPECT_NE(m->weights.output, m->weights.token_embd);
    EXPECT_EQ(m->specials.bos, fixture().bos());
    EXPECT_EQ(m->specials.eos, fixture().eos());
    EXPECT_EQ(m->specials.inst, fixture().piece_id("[INST]"));
    EXPECT_EQ(m->specials.begin_audio, fixture().piece_id("[BEGIN_AUDIO]"));
    EXPECT_EQ(m->specials.inst_end, fixture().piece_id("[/INST]"));
    EXPECT_EQ(m->specials.transcribe, fixture().piece_id("[TRANSCRIBE]"));
    EXPECT_EQ(m->tokenizer(), &m->vocab);
    // 80 frames x 10 ms = 800 ms per window of 10 tokens; (4096 - 464) x 800 / 10.
    EXPECT_EQ(m->caps.max_audio_ms, 290560);
    EXPECT_TRUE(m->lm_context.valid);
    EXPECT_EQ(m->lm_context.max_positions, 4096);
    // This overhead and the reserve below add up to the 464 positions that the maximum audio
    // leaves free.
    EXPECT_EQ(m->lm_context.prompt_overhead_tokens, 16);
    EXPECT_EQ(m->lm_context.generation_reserve_tokens, 448);
    // One window of 800 ms gives 10 tokens, hence 80 ms each.
    EXPECT_DOUBLE_EQ(m->lm_context.ms_per_audio_token, 80.0);
    EXPECT_EQ(m->lm_context.kv_elements_per_position, 2 * 2 * 8 * 2);
    EXPECT_FALSE(m->lm_context.fixed_max_audio);
}

// The maximum is worked out from hand-set parameters first, then a file without the window length
// is loaded to show that the missing key is no error.
TEST(VoxtralLoad, MaxAudioAndContextBlock) {
    vx::VoxtralHParams hp;
    hp.enc.max_source_positions = 1500;
    hp.downsample = 4;
    hp.frontend.nb_max_frames = 3000;
    hp.frontend.hop_length = 160;
    hp.frontend.sample_rate = 16000;
    struct Case {
        int positions;
        int frames;
        int64_t ms;
    };
    // A window of 3000 frames x 160 / 16000 lasts 30 s and gives 1500 / 4 = 375 tokens, so a token
    // covers 80 ms. With 464 positions held back, 32768 leave 32304 x 80 = 2584320 ms, 465 leave
    // one token, and 464 leave none. Zero window frames give a maximum of 0.
    for (const Case &c : std::vector<Case>{{32768, 3000, 2584320}, {465, 3000, 80}, {464, 3000, 0}, {32768, 0, 0}}) {
        SCOPED_TRACE(c.positions);
        hp.dec_max_positions = c.positions;
        hp.frontend.nb_max_frames = c.frames;
        EXPECT_EQ(vx::voxtral_max_audio_ms(hp), c.ms);
    }
    // Without the window keys the file loads, states no maximum and no context block.
    ModelPtr m;
    VoxtralFixture::Options o;
    o.omit_keys = {"stt.frontend.nb_max_frames"};
    ASSERT_EQ(load_fixture(fixture(), o, m, true), VELORA_OK);
    EXPECT_EQ(m->caps.max_audio_ms, 0);
    EXPECT_FALSE(m->lm_context.valid);
}

// One edit that makes the file unacceptable, and the text that must appear in the refusal. The
// message is matched as a fragment, so it may be just part of the logged line.
struct Refusal {
    const char *what;
    std::function<void(GgufFixture &)> edit;
    std::string message;
};

TEST(VoxtralLoad, KeyRefusals) {
    // The edits capture these prefixes by reference, so they must live until the last case has
    // run.
    const std::string e = "stt.voxtral.encoder.", d = "stt.voxtral.decoder.";
    // The expected numbers follow from the fixture: width 32 over 2 heads gives a head size of 16,
    // 32 does not divide by 3, and 32 x 4 stacked frames give a projector input of 128. The
    // vocabulary case is off by just one, which shows that the sizes must be equal and not merely
    // large enough.
    const std::vector<Refusal> cases = {
        {"head size", [&](GgufFixture &f) { f.set_u32(e + "head_dim", 8); },
         "voxtral: encoder head_dim (8) != d_model/n_heads (16)"},
        {"odd heads", [&](GgufFixture &f) { f.set_u32(e + "n_heads", 3); },
         "voxtral: encoder d_model (32) not divisible by n_heads (3)"},
        {"no positions", [&](GgufFixture &f) { f.set_u32(e + "max_source_positions", 0); },
         "voxtral: encoder hparams must be positive"},
        {"projector width", [&](GgufFixture &f) { f.set_u32("stt.voxtral.projector.input_dim", 96); },
         "voxtral: projector input_dim (96) != enc_d_model*downsample (128)"},
        {"stack",
         [&](GgufFixture &f) {
             // Both keys change together: with a factor of 3 the projector input must be 32 x 3 =
             // 96, or the width rule would be broken as well. That leaves 40 positions, which do
             // not divide by 3, as the only fault.
             f.set_u32("stt.voxtral.projector.downsample_factor", 3);
             f.set_u32("stt.voxtral.projector.input_dim", 96);
         },
         "voxtral: max_source_positions (40) not divisible by downsample (3)"},
        {"kv heads", [&](GgufFixture &f) { f.set_u32(d + "n_kv_heads", 3); },
         "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder act", [&](GgufFixture &f) { f.set_str(d + "hidden_act", "gelu"); },
         "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder act", [&](GgufFixture &f) { f.set_str(e + "activation", "relu"); },
         "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        {"projector act", [&](GgufFixture &f) { f.set_str("stt.voxtral.projector.hidden_act", "silu"); },
         "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
        {"front end", [&](GgufFixture &f) { f.set_str("stt.frontend.type", "fbank"); },
         "voxtral: unsupported frontend type \"fbank\""},
        {"window frames type", [&](GgufFixture &f) { f.set_f32("stt.frontend.nb_max_frames", 80.0f); },
         "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
        {"vocab by one", [&](GgufFixture &f) { f.set_u32(d + "vocab_size", fixture().vocab() + 1); },
         "voxtral: tokenizer vocab (" + std::to_string(fixture().vocab()) + ") != decoder vocab_size (" +
             std::to_string(fixture().vocab() + 1) + ")"},
        {"audio id", [&](GgufFixture &f) { f.set_u32("stt.voxtral.audio_token_id", 1u << 20); },
         "stt.voxtral.audio_token_id"},
    };
    for (const Refusal &c : cases) {
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load_edited(c.edit, m); }, c.message, velora_test::LineMatch::fragment);
    }
    ModelPtr m;
    // The other accepted spelling of the activation must still load, so the check can't be
    // narrowed to one name.
    EXPECT_EQ(load_edited([&](GgufFixture &f) { f.set_str(d + "hidden_act", "swish"); }, m), VELORA_OK);
    // The capture begins after the successful load, so the key name found below comes from the
    // load that lacks it.
    LogCapture log;
    VoxtralFixture::Options o;
    o.omit_keys = {d + "rope_theta"};
    EXPECT_EQ(load_fixture(fixture(), o, m, true), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("stt.voxtral.decoder.rope_theta"));
}

// Takes control tokens out of the vocabulary and checks which one the error names. The second case
// lists [INST] last and still expects it to be named, so the loader's own lookup order decides,
// not the order of the list.
TEST(VoxtralLoad, ControlTokensNamedInOrder) {
    struct Case {
        std::vector<std::string> missing;
        const char *named;
    };
    for (const Case &c : std::vector<Case>{{{"[TRANSCRIBE]"}, "[TRANSCRIBE]"},
                                           {{"[/INST]", "[TRANSCRIBE]", "[INST]"}, "[INST]"},
                                           {{"[BEGIN_AUDIO]"}, "[BEGIN_AUDIO]"}}) {
        SCOPED_TRACE(c.named);
        // The pieces are renamed in a copy, not removed. The vocabulary keeps its size and every
        // other id stays where it was, so the size check still passes and only the lookup by name
        // fails.
        std::vector<std::string> pieces = fixture().pieces();
        for (std::string &p : pieces)
            for (const std::string &gone : c.missing)
                if (p == gone) p = "<gone:" + gone + ">";
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load_edited([&](GgufFixture &f) { f.set_str_array("tokenizer.ggml.tokens", pieces); }, m),
                  VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(
            log.has(VELORA_LOG_ERROR, std::string("voxtral: control token \"") + c.named + "\" not in tokenizer"));
    }
}

// These cases run the full load, because tensors are checked by the weights hook after the header
// has been accepted. Omitted and misshapen tensors must be named in the message.
TEST(VoxtralLoad, TensorRefusals) {
    struct Case {
        const char *what;
        VoxtralFixture::Options o;
        const char *fragment;
    };
    std::vector<Case> cases(4);
    cases[0] = {"projector", {}, "proj.linear_1.weight"};
    cases[0].o.omit_tensors = {"proj.linear_1.weight"};
    cases[1] = {"head", {}, "dec.output.weight"};
    cases[1].o.shapes["dec.output.weight"] = {32, 7};
    cases[2] = {"final norm", {}, "enc.ln_post.bias"};
    cases[2].o.omit_tensors = {"enc.ln_post.bias"};
    cases[3] = {"gate/up", {}, "ffn gate/up dtype mismatch at layer 0"};
    // Only the gate changes its type. Gate and up end up in one tensor, which can have just one
    // type, so a mismatch within a layer is refused.
    cases[3].o.types["dec.blocks.0.ffn.gate.weight"] = GGML_TYPE_F16;
    for (const Case &c : cases) {
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load_fixture(fixture(), c.o, m); }, c.fragment,
            velora_test::LineMatch::fragment);
    }
}

TEST(VoxtralLoad, SessionHook) {
    ModelPtr m;
    ASSERT_EQ(load_fixture(fixture(), {}, m), VELORA_OK);
    SessionPtr s = session(*m);
    ASSERT_NE(s, nullptr);
    // The session asked for a context of 0, which selects the decoder's full 4096 positions.
    EXPECT_EQ(vs(s).kv.n_ctx, 4096);
    EXPECT_EQ(vs(s).kv.k->type, GGML_TYPE_F16);
    EXPECT_EQ(vs(s).kv.n_seq, 1);
    // KV type 0 gave F16 above, and type 1 selects F32. The first session is still alive, so one
    // model serves both.
    SessionPtr f32 = session(*m, 1);
    ASSERT_NE(f32, nullptr);
    EXPECT_EQ(vs(f32).kv.k->type, GGML_TYPE_F32);
    // An old caller's record without n_ctx.
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_ctx = 600;
    // The declared size ends before n_ctx, so the 600 set above must not be read and the session
    // keeps 0.
    sp.struct_size = 16;
    velora_session *old = nullptr;
    ASSERT_EQ(vx::init_context(m.get(), &sp, &old), VELORA_OK);
    EXPECT_EQ(old->n_ctx, 0);
    // The hook hands back an owning raw pointer, which no SessionPtr holds here.
    delete old;
    velora_test::expect_foreign_model_refused(vx::init_context);
}

} // namespace
