// Loading funasr_nano models: capabilities, the context block and maximum audio, the hyper-parameter
// refusals with their messages (the adaptor's input width against the encoder's among them), the
// front end refusing CMVN without vectors, the tokenizer checks and the session hook.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using funasr_test::FunAsrNanoFixture;
using funasr_test::FunAsrNanoProfile;
using funasr_test::ModelPtr;
using velora_test::GgufFixture;
using velora_test::LogCapture;
namespace fn = velora::funasr_nano;

// Builds a new compact fixture for each call, so one edit never carries over into the next. By
// default only the header is loaded, which is enough for hyper-parameter and tokenizer refusals.
velora_status load_edited(const std::function<void(GgufFixture &)> &edit, ModelPtr &m, bool header_only = true) {
    FunAsrNanoFixture::Options o;
    o.edit = edit;
    return funasr_test::load_fixture(FunAsrNanoFixture(FunAsrNanoProfile::compact()), o, m, header_only);
}

TEST(FunAsrNanoLoad, CapabilitiesContextAndWeights) {
    FunAsrNanoFixture::Options o;
    // The file names no variant, so the value expected below is the loader's own default.
    o.omit_keys = {"stt.variant"};
    ModelPtr m;
    ASSERT_EQ(funasr_test::load_fixture(FunAsrNanoFixture(FunAsrNanoProfile::compact()), o, m), VELORA_OK);
    EXPECT_EQ(m->variant, "fun-asr-nano-2512");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_FALSE(m->caps.translate);
    // Checks that bits 3, 5 and 7 are set and leaves the other bits open.
    EXPECT_EQ(m->features & 0xA8u, 0xA8u);
    // 160 x 2 x ((4096 - 304) x 8) x 1000 / 16000.
    EXPECT_EQ(m->caps.max_audio_ms, 606720);
    EXPECT_TRUE(m->lm_context.valid);
    EXPECT_EQ(m->lm_context.max_positions, 4096);
    EXPECT_DOUBLE_EQ(m->lm_context.ms_per_audio_token, 160.0);
    EXPECT_EQ(m->lm_context.kv_elements_per_position, 2 * 8 * 2 * 2);
    EXPECT_EQ(m->weights.encoder.blocks.size(), 2u);
    EXPECT_EQ(m->weights.encoder.tp_blocks.size(), 1u);
    EXPECT_EQ(m->weights.adaptor_blocks.size(), 1u);
    EXPECT_EQ(m->weights.dec_blocks.size(), 2u);
    EXPECT_NE(m->weights.dec_blocks[0].gate_up, nullptr);
    EXPECT_GE(m->chat.im_start, 0);
    EXPECT_GE(m->chat.assistant, 0);
    // Fatal on failure, because the next line dereferences the optional.
    ASSERT_TRUE(m->frontend.has_value());
    EXPECT_FALSE(m->frontend->params().apply_cmvn);
    EXPECT_FALSE(m->chat_template.empty());
}

// The example geometry: 16 kHz, hop 160, lfr_n 6, 2048 positions.
TEST(FunAsrNanoLoad, MaximumAudioFromThePositions) {
    // 304 positions are kept back from audio. At 305 one is left: with the low frame rate it
    // covers 8 x 6 x 160 = 7680 samples, 480 ms, and without it 960 samples, 60 ms. At 2048, 1744
    // x 480 gives 837120 ms. Exactly 304 gives 0, not a negative length.
    fn::FunAsrNanoHParams hp;
    hp.fe.sample_rate = 16000;
    hp.fe.hop_length = 160;
    hp.fe.lfr_n = 6;
    struct Case {
        int32_t positions;
        bool low_frame_rate;
        int64_t ms;
    } cases[] = {{2048, true, 837120}, {304, true, 0}, {305, true, 480}, {305, false, 60}, {2048, false, 104640}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.positions);
        hp.dec.max_position_embeddings = c.positions;
        hp.adaptor.use_low_frame_rate = c.low_frame_rate;
        EXPECT_EQ(fn::funasr_nano_max_audio_ms(hp), c.ms);
    }
}

TEST(FunAsrNanoLoad, AudioTokenCount) {
    // These counts are frames / 8 rounded up: 8 gives 1, 9 already gives 2, and 17 gives 3.
    // Without the low frame rate the count passes through unchanged.
    const int low[][2] = {{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}};
    for (const auto &c : low)
        EXPECT_EQ(fn::compute_fake_token_len(c[0], true), c[1]) << c[0];
    EXPECT_EQ(fn::compute_fake_token_len(9, false), 9);
}

// One refused header: a label for the trace, the edit that breaks the fixture, and a fragment that
// the log must contain.
struct Refusal {
    const char *what;
    std::function<void(GgufFixture &)> edit;
    const char *message;
};

std::vector<Refusal> refusals() {
    // The returned edits run after refusals() has ended, so they capture key and value by copy.
    // The copied pointers stay valid because the callers pass string literals.
    auto u32 = [](const char *key, uint32_t v) { return [=](GgufFixture &f) { f.set_u32(key, v); }; };
    auto str = [](const char *key, const char *v) { return [=](GgufFixture &f) { f.set_str(key, v); }; };
    // Each row changes a single key of a fixture that otherwise loads, so the message belongs to
    // that key's check. Several rows break a relation and not a range: d_head 8 with 2 heads makes
    // 16 where llm_dim is 32, 4 heads do not divide by 3, and 266 pieces do not match a vocab_size
    // of 100.
    return {
        {"one block", u32("stt.funasr_nano.encoder.n_blocks", 1), "funasr_nano: encoder hparams invalid (n_blocks=1"},
        {"kernel 0", u32("stt.funasr_nano.encoder.kernel_size", 0), "kernel=0 — kernel must be positive and odd"},
        {"even kernel", u32("stt.funasr_nano.encoder.kernel_size", 2), "kernel=2 — kernel must be positive and odd"},
        {"input width", u32("stt.funasr_nano.encoder.d_input", 25), "encoder d_input (25) must equal num_mels (8)"},
        {"attention", str("stt.funasr_nano.encoder.attention_type", "mha"),
         "unsupported encoder attention type \"mha\""},
        {"adaptor heads", u32("stt.funasr_nano.adaptor.d_head", 8), "adaptor llm_dim (32) != n_heads (2) * d_head (8)"},
        {"adaptor activation", str("stt.funasr_nano.adaptor.activation", "gelu"),
         "unsupported adaptor activation \"gelu\""},
        {"adaptor input", u32("stt.funasr_nano.adaptor.encoder_dim", 48),
         "funasr_nano: adaptor.encoder_dim (48) != encoder d_model (32)"},
        {"decoder sizes", u32("stt.funasr_nano.decoder.head_dim", 0), "funasr_nano: decoder hparams must be positive"},
        {"kv heads", u32("stt.funasr_nano.decoder.n_kv_heads", 3), "dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation", str("stt.funasr_nano.decoder.activation", "gelu"),
         "unsupported decoder activation \"gelu\""},
        {"untied head", [](GgufFixture &f) { f.set_bool("stt.funasr_nano.decoder.tie_word_embeddings", false); },
         "decoder.tie_word_embeddings=false is not supported"},
        {"llm width", u32("stt.funasr_nano.decoder.hidden_size", 64),
         "adaptor.llm_dim (32) != decoder.hidden_size (64)"},
        {"front end", str("stt.frontend.type", "mel"), "unsupported frontend type \"mel\""},
        {"window", str("stt.frontend.window", "hann"), "unsupported frontend window \"hann\""},
        {"CMVN", str("stt.frontend.normalize", "per_feature"), "unsupported frontend normalize \"per_feature\""},
        {"fbank style", str("stt.frontend.fbank_style", "slaney"), "unsupported fbank_style \"slaney\""},
        {"vocabulary", u32("stt.funasr_nano.decoder.vocab_size", 100),
         "tokenizer vocab (266) != decoder vocab_size (100)"},
    };
}

TEST(FunAsrNanoLoad, RefusesHyperParameters) {
    for (const Refusal &r : refusals()) {
        SCOPED_TRACE(r.what);
        // Opened anew for each case, so a message logged for an earlier row cannot satisfy this
        // one.
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load_edited(r.edit, m), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(r.message));
    }
}

// Blocks of the second stack and of the adaptor may be absent.
TEST(FunAsrNanoLoad, EmptyStacksLoad) {
    // Zero is valid for these two stacks, while the encoder's n_blocks of 1 is refused above. This
    // is a full load, so the weight lookup has to cope with the empty stacks too.
    FunAsrNanoProfile p = FunAsrNanoProfile::compact();
    p.tp_blocks = 0;
    p.adaptor_blocks = 0;
    ModelPtr m;
    ASSERT_EQ(funasr_test::load_fixture(FunAsrNanoFixture(p), {}, m), VELORA_OK);
    EXPECT_TRUE(m->weights.encoder.tp_blocks.empty());
    EXPECT_TRUE(m->weights.adaptor_blocks.empty());
}

// A file that asks for CMVN carries no vectors for it: the front end refuses it at load.
TEST(FunAsrNanoLoad, CmvnWithoutVectorsIsRefused) {
    LogCapture log;
    ModelPtr m;
    // The last argument turns header_only off, because this refusal comes from building the front
    // end and not from the header checks.
    EXPECT_EQ(load_edited([](GgufFixture &f) { f.set_bool("stt.frontend.apply_cmvn", true); }, m, false),
              VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("funasr_nano: Kaldi filter-bank front end refused: CMVN requested without"));
    EXPECT_EQ(m, nullptr);
}

// The decoder's layers are "dec.layers.%d.": each tensor is looked up by that name, with its shape and type.
TEST(FunAsrNanoLoad, RefusesTensors) {
    const FunAsrNanoFixture fx(FunAsrNanoProfile::compact());
    struct Case {
        const char *what;
        FunAsrNanoFixture::Options o;
        const char *message;
    };
    // Each case alters one tensor by omission, shape or type and leaves the rest of the fixture
    // valid.
    std::vector<Case> cases(5);
    // The compact decoder has two layers, so index 1 is the last one; the refusal shows that the
    // lookup reaches the end of the stack.
    cases[0] = {"last layer's down", {}, "dec.layers.1.ffn.down.weight"};
    cases[0].o.omit_tensors = {"dec.layers.1.ffn.down.weight"};
    cases[1] = {"embedding rows", {}, "funasr_nano: dec.token_embd.weight ne[1]=265, expected 266"};
    // One row fewer than the tokenizer's 266 pieces, so the size is wrong only in ne[1].
    cases[1].o.shapes["dec.token_embd.weight"] = {32, 265};
    cases[2] = {"gate and up types", {}, "funasr_nano: ffn gate/up dtype mismatch at layer 0"};
    // Only the gate changes type. F16 is not refused for itself here; the message is about the
    // gate and up tensors of one layer having different types.
    cases[2].o.types["dec.layers.0.ffn.gate.weight"] = GGML_TYPE_F16;
    cases[3] = {"adaptor block", {}, "adaptor.blocks.0.attn.v.bias"};
    cases[3].o.omit_tensors = {"adaptor.blocks.0.attn.v.bias"};
    cases[4] = {"FSMN kernel", {}, "enc.encoders.1.attn.fsmn.weight"};
    cases[4].o.shapes["enc.encoders.1.attn.fsmn.weight"] = {5, 1, 32};
    for (const Case &c : cases) {
        // The message is matched as a fragment of a log line, so the missing-tensor cases need
        // only the tensor's name.
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return funasr_test::load_fixture(fx, c.o, m); }, c.message,
            velora_test::LineMatch::fragment);
    }
}

TEST(FunAsrNanoLoad, TokenizerChecks) {
    const FunAsrNanoFixture fx(FunAsrNanoProfile::compact());
    {
        // Without the newline piece, although newlines are encoded by the BPE.
        std::vector<std::string> pieces = fx.pieces();
        // Entry 10 is the piece for the newline byte, which byte-level BPE writes as U+010A, the
        // bytes C4 8A in the message below. Replacing the entry instead of removing it keeps 266
        // pieces, so the vocabulary size check still passes and the chat-template check is the one
        // that refuses.
        pieces['\n'] = "<no newline>";
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load_edited([&](GgufFixture &f) { f.set_str_array("tokenizer.ggml.tokens", pieces); }, m),
                  VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"));
    }
    FunAsrNanoFixture::Options o;
    // The end token has no fallback: without the key the load fails, unlike the missing variant,
    // which gets a default.
    o.omit_keys = {"tokenizer.ggml.eos_token_id"};
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(funasr_test::load_fixture(fx, o, m, true), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "funasr_nano: GGUF tokenizer has no eos_token_id"));
}

TEST(FunAsrNanoLoad, SessionHook) {
    ModelPtr m;
    ASSERT_EQ(funasr_test::load_fixture(FunAsrNanoFixture(FunAsrNanoProfile::compact()), {}, m), VELORA_OK);
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_ctx = 1000;
    // Must follow the init call, which fills the struct. With a size of 16 the n_ctx field counts
    // as not supplied, so the 1000 set above is ignored: the session keeps 0 and the KV cache gets
    // 2048 positions, fewer than the model's 4096.
    sp.struct_size = 16; // an older caller: the context is not read
    velora_session *s = nullptr;
    ASSERT_EQ(fn::init_context(&*m, &sp, &s), VELORA_OK);
    EXPECT_EQ(s->n_ctx, 0);
    EXPECT_EQ(static_cast<fn::FunAsrNanoSession *>(s)->kv.n_ctx, 2048);
    // init_context hands the session over through a bare pointer, so the caller has to delete it.
    delete s;
    // A model of another type that shares only the base: the hook must check the type before using
    // it as its own and answer with a status.
    struct Other : velora_model {};
    Other other;
    EXPECT_EQ(fn::init_context(&other, nullptr, &s), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace
