// Loading qwen3_asr models: capabilities and the LLM-context block, the key refusals with their
// messages, the chat pieces, the front-end tensors, the tensor catalog and the session hook.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/llm/greedy.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using qwen3_asr_test::ModelPtr;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::Qwen3AsrFixture;
using velora_test::Qwen3AsrProfile;

const Qwen3AsrFixture &fixture() { return velora_test::compact_fixture<Qwen3AsrFixture, Qwen3AsrProfile>(); }

// Applies one edit to the fixture's file and loads it. By default only the header is read, so the
// model has its keys and limits but no weights.
velora_status load_edited(const std::function<void(GgufFixture &)> &edit, ModelPtr &m, bool header_only = true) {
    Qwen3AsrFixture::Options o;
    o.edit = edit;
    return qwen3_asr_test::load_fixture(fixture(), o, m, header_only);
}

TEST(Qwen3AsrLoad, CapabilitiesFeaturesAndWeights) {
    ModelPtr m;
    ASSERT_EQ(qwen3_asr_test::load_fixture(fixture(), {}, m), VELORA_OK);
    EXPECT_EQ(m->variant, "qwen3-asr-fixture");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    // Every bit of the mask must be set; other feature bits are ignored. The next check is the
    // opposite: both of its features must be off.
    EXPECT_EQ(m->features & 0x188u, 0x188u);
    EXPECT_EQ(m->features & (VELORA_FEATURE_INSTRUCT | VELORA_FEATURE_TRANSCRIPT_PREFIX), 0u);
    EXPECT_FALSE(m->backend_name.empty());
    EXPECT_NE(m->primary_backend, nullptr);
    EXPECT_TRUE(m->mel.has_value());
    EXPECT_EQ(m->weights.enc_blocks.size(), 2u);
    EXPECT_EQ(m->weights.dec_blocks.size(), 2u);
    for (const auto &b : m->weights.dec_blocks) {
        ASSERT_NE(b.gate_up, nullptr);
        // The gate and up matrices of a layer, 64 rows each, sit in one tensor of 128 rows. That
        // is why TensorRefusals expects a type mismatch between them to stop the load.
        EXPECT_EQ(b.gate_up->ne[1], 2 * 64);
    }
    EXPECT_EQ(m->hparams.eos_token_id, fixture().eos());
    EXPECT_EQ(m->hparams.tokenizer_vocab, fixture().vocab());
    EXPECT_EQ(m->chat.im_start, fixture().piece_id("<|im_start|>"));
    // The piece is looked up by the two-byte spelling the vocabulary holds, not as a raw line
    // feed.
    EXPECT_EQ(m->chat.newline, fixture().piece_id("\xC4\x8A"));
    EXPECT_EQ(m->chat.assistant, fixture().piece_id("assistant"));
    EXPECT_FALSE(m->chat_template.empty());
    EXPECT_EQ(m->vocab.eos_id, fixture().eos());
    // The tokenizer is the model's own vocab member, so the pointer is good only as long as the
    // model.
    EXPECT_EQ(m->tokenizer(), &m->vocab);
    // 4096 positions, hop 160 at 16 kHz: 160 x 3792 x 8000 / 16000 ms.
    EXPECT_EQ(m->caps.max_audio_ms, 303360);
    EXPECT_TRUE(m->lm_context.valid);
    EXPECT_EQ(m->lm_context.max_positions, 4096);
    EXPECT_EQ(m->lm_context.prompt_overhead_tokens, 48);
    EXPECT_EQ(m->lm_context.generation_reserve_tokens, 256);
    EXPECT_DOUBLE_EQ(m->lm_context.ms_per_audio_token, 80.0);
    // 64 elements per position; the 8 is the fixture's head_dim and one factor of 2 is its number
    // of decoder layers.
    EXPECT_EQ(m->lm_context.kv_elements_per_position, 2 * 2 * 8 * 2);
    EXPECT_FALSE(m->lm_context.fixed_max_audio);
}

TEST(Qwen3AsrLoad, ContextLimits) {
    struct Case {
        int positions;
        int64_t max_audio_ms;
        bool valid;
    };
    // Overhead and reserve take 304 positions. 65536 leaves 65232 tokens x 80 ms = 5218560 ms, 305
    // leaves one token, and 304 leaves none yet is still a valid context with a limit of 0 ms.
    // Only a position count of zero makes the block invalid.
    for (const Case &c : std::vector<Case>{{65536, 5218560, true}, {305, 80, true}, {304, 0, true}, {0, 0, false}}) {
        ModelPtr m;
        ASSERT_EQ(load_edited(
                      [&](GgufFixture &f) {
                          f.set_u32("stt.qwen3_asr.decoder.max_position_embeddings",
                                    static_cast<uint32_t>(c.positions));
                      },
                      m),
                  VELORA_OK);
        EXPECT_EQ(m->caps.max_audio_ms, c.max_audio_ms) << c.positions;
        EXPECT_EQ(m->lm_context.valid, c.valid) << c.positions;
    }
}

TEST(Qwen3AsrLoad, VariantDefault) {
    // An absent variant key and one holding an empty string must both fall back to the same
    // default name.
    for (const bool empty : {false, true}) {
        Qwen3AsrFixture::Options o;
        if (empty)
            o.edit = [](GgufFixture &f) { f.set_str("stt.variant", ""); };
        else
            o.omit_keys = {"stt.variant"};
        ModelPtr m;
        ASSERT_EQ(qwen3_asr_test::load_fixture(fixture(), o, m, true), VELORA_OK);
        EXPECT_EQ(m->variant, "qwen3-asr");
    }
}

TEST(Qwen3AsrLoad, FirstMissingChatPieceNamed) {
    // Each case pairs the pieces left out with the one the message must name. Where two are
    // missing, the one checked first is named: the newline piece before assistant, and system
    // before user.
    for (const auto &c : std::vector<std::pair<std::set<std::string>, std::string>>{
             {{"<|im_end|>"}, "<|im_end|>"}, {{"assistant", "\xC4\x8A"}, "\xC4\x8A"}, {{"system", "user"}, "system"}}) {
        Qwen3AsrFixture::Options o;
        o.omit_pieces = c.first;
        ModelPtr m;
        LogCapture log;
        EXPECT_EQ(qwen3_asr_test::load_fixture(fixture(), o, m, true), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "qwen3_asr: chat-template piece \"" + c.second + "\" not in tokenizer"));
        // Exactly one error shows that the load stops at the first missing piece and does not list
        // the rest.
        EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 1u);
    }
}

using Refusal = velora_test::KeyRefusal;

TEST(Qwen3AsrLoad, KeyRefusals) {
    // Each edit spoils an otherwise loadable header, and the message has to match the rule that
    // was broken. Some edits break more than one rule, so the order of the checks matters:
    // head_dim 0 also disagrees with the rotary sections but must be reported as not positive, and
    // vocab_size 10 must be reported as a mismatch with the 273 tokenizer pieces. The ids run from
    // 0 to 272, which makes 273 the first one refused. The null edit of the first case goes with
    // the ffn_dim key passed to expect_key_refusals below.
    const std::vector<Refusal> cases = {
        {"missing key", nullptr, "qwen3_asr: required KV \"stt.qwen3_asr.encoder.ffn_dim\" missing or wrong type"},
        {"encoder zero", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.encoder.downsample_hidden", 0); },
         "qwen3_asr: encoder hparams must be positive"},
        {"encoder heads", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.encoder.n_heads", 3); },
         "qwen3_asr: encoder d_model (32) not divisible by n_heads (3)"},
        {"decoder zero", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.decoder.head_dim", 0); },
         "qwen3_asr: decoder hparams must be positive"},
        {"kv heads", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.decoder.n_kv_heads", 3); },
         "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
        {"act", [](GgufFixture &f) { f.set_str("stt.qwen3_asr.decoder.hidden_act", "gelu"); },
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"enc act", [](GgufFixture &f) { f.set_str("stt.qwen3_asr.encoder.activation", "relu"); },
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {"frontend", [](GgufFixture &f) { f.set_str("stt.frontend.type", "fbank"); },
         "qwen3_asr: unsupported frontend type \"fbank\""},
        {"untied", [](GgufFixture &f) { f.set_bool("stt.qwen3_asr.decoder.tie_word_embeddings", false); },
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
        {"sections", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_w", 2); },
         "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4); single-modality RoPE reduction no longer valid"},
        {"interleaved", [](GgufFixture &f) { f.set_bool("stt.qwen3_asr.decoder.rope_mrope_interleaved", false); },
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
         "MRoPE layout"},
        {"output dim", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.encoder.output_dim", 16); },
         "qwen3_asr: enc_output_dim (16) != dec_hidden (32); audio injection requires matching dims"},
        {"num_mels", [](GgufFixture &f) { f.set_u32("stt.frontend.num_mels", 20); },
         "qwen3_asr: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
        {"chunk_length type", [](GgufFixture &f) { f.set_i32("stt.frontend.chunk_length", 30); },
         "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {"bool type", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.decoder.rope_mrope_interleaved", 1); },
         "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.rope_mrope_interleaved\" has wrong type"},
        {"vocab", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.decoder.vocab_size", 10); },
         "qwen3_asr: tokenizer vocab (273) != decoder vocab_size (10)"},
        // Ids the prompt feeds to the embedding lookup, numbers the graphs and the front end size
        // themselves by, and an end token that could never be chosen.
        {"audio start id", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.audio_start_token_id", 273 + 1000); },
         "qwen3_asr: stt.qwen3_asr.audio_start_token_id (1273) is outside the vocabulary (vocab_size 273)"},
        {"audio end id", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.audio_end_token_id", 2147483647u); },
         "qwen3_asr: stt.qwen3_asr.audio_end_token_id (2147483647) is outside the vocabulary (vocab_size 273)"},
        {"audio id", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.audio_token_id", 273); },
         "qwen3_asr: stt.qwen3_asr.audio_token_id (273) is outside the vocabulary (vocab_size 273)"},
        {"eos id", [](GgufFixture &f) { f.set_u32("tokenizer.ggml.eos_token_id", 273); },
         "qwen3_asr: tokenizer.ggml.eos_token_id (273) is outside the vocabulary (vocab_size 273)"},
        {"negative epsilon", [](GgufFixture &f) { f.set_f32("stt.qwen3_asr.decoder.rms_norm_eps", -1e-6f); },
         "qwen3_asr: decoder rms_norm_eps=-1e-06 must be finite and positive"},
        {"zero epsilon", [](GgufFixture &f) { f.set_f32("stt.qwen3_asr.decoder.rms_norm_eps", 0.0f); },
         "qwen3_asr: decoder rms_norm_eps=0 must be finite and positive"},
        {"infinite epsilon",
         [](GgufFixture &f) {
             // Negative infinity fails both halves of the rule, being neither finite nor positive.
             f.set_f32("stt.qwen3_asr.decoder.rms_norm_eps", -std::numeric_limits<float>::infinity());
         },
         "qwen3_asr: decoder rms_norm_eps=-inf must be finite and positive"},
        {"NaN epsilon",
         [](GgufFixture &f) {
             // NaN compares false with everything, so a check written only as "eps <= 0" would let
             // it through.
             f.set_f32("stt.qwen3_asr.decoder.rms_norm_eps", std::numeric_limits<float>::quiet_NaN());
         },
         "qwen3_asr: decoder rms_norm_eps=nan must be finite and positive"},
        {"huge window", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.encoder.n_window", 2147483647u); },
         "qwen3_asr: encoder n_window=2147483647 is out of range (1 to 4096)"},
        {"large window", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.encoder.n_window", 1u << 24); },
         "qwen3_asr: encoder n_window=16777216 is out of range (1 to 4096)"},
        {"no window", [](GgufFixture &f) { f.set_u32("stt.qwen3_asr.encoder.n_window", 0); },
         "qwen3_asr: encoder n_window=0 is out of range (1 to 4096)"},
        {"huge FFT",
         [](GgufFixture &f) {
             // Both lengths are raised together so that they stay equal and the size limit is what
             // refuses the file: 16777216 is far above 8192.
             f.set_u32("stt.frontend.n_fft", 1u << 24);
             f.set_u32("stt.frontend.win_length", 1u << 24);
         },
         "qwen3_asr: frontend n_fft (16777216) or num_mels (16) too large (at most 8192 and 1024)"},
        {"f_max past Nyquist", [](GgufFixture &f) { f.set_f32("stt.frontend.f_max", 6.8e6f); },
         "qwen3_asr: frontend f_max=6800000.000000 is above half the sample rate (16000 Hz)"},
        {"8 kHz", [](GgufFixture &f) { f.set_u32("stt.frontend.sample_rate", 8000); },
         "qwen3_asr: unsupported frontend sample_rate=8000 (only 16000 Hz)"},
        {"hop past window", [](GgufFixture &f) { f.set_u32("stt.frontend.hop_length", 2560); },
         "qwen3_asr: frontend hop_length (2560) > win_length (400)"},
    };
    velora_test::expect_key_refusals<ModelPtr, Qwen3AsrFixture::Options>(
        cases, "stt.qwen3_asr.encoder.ffn_dim", [](const Qwen3AsrFixture::Options &o, ModelPtr &m) {
            // Only the header is read, so every one of these refusals has to come before any
            // weights are loaded.
            return qwen3_asr_test::load_fixture(fixture(), o, m, true);
        });
}

TEST(Qwen3AsrLoad, AcceptedVariationsOfKeys) {
    // head_dim 128 with sections 24, 20, 20.
    ModelPtr m;
    EXPECT_EQ(load_edited(
                  [](GgufFixture &f) {
                      // The three sections must add up to half of head_dim: 24 + 20 + 20 = 64 =
                      // 128 / 2. The load stays header-only because the edit changes keys alone,
                      // and the fixture's decoder tensors keep their sizes for a head_dim of 8.
                      f.set_u32("stt.qwen3_asr.decoder.head_dim", 128);
                      f.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_t", 24);
                      f.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_h", 20);
                      f.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_w", 20);
                      // Written as u32 the key is accepted; KeyRefusals writes the same value as
                      // i32 and expects a refusal for its type.
                      f.set_u32("stt.frontend.chunk_length", 30);
                  },
                  m),
              VELORA_OK);
    EXPECT_EQ(m->hparams.frontend.chunk_length, 30);
    Qwen3AsrFixture::Options o;
    // Both keys are optional. A missing interleaved flag counts as true, the only value the
    // decoder graph takes, while an explicit false is refused in KeyRefusals. A missing chat
    // template leaves the string empty.
    o.omit_keys = {"stt.qwen3_asr.decoder.rope_mrope_interleaved", "tokenizer.chat_template"};
    ASSERT_EQ(qwen3_asr_test::load_fixture(fixture(), o, m, true), VELORA_OK);
    EXPECT_TRUE(m->hparams.dec_mrope_interleaved);
    EXPECT_TRUE(m->chat_template.empty());
}

TEST(Qwen3AsrLoad, TokenizerEosRequired) {
    Qwen3AsrFixture::Options o;
    // There is no default for the end token: a file without the key is refused, with a different
    // message from the one for an id outside the vocabulary.
    o.omit_keys = {"tokenizer.ggml.eos_token_id"};
    ModelPtr m;
    LogCapture log;
    EXPECT_EQ(qwen3_asr_test::load_fixture(fixture(), o, m, true), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "qwen3_asr: GGUF tokenizer has no eos_token_id"));
}

TEST(Qwen3AsrLoad, FrontEndTensors) {
    // The window tensor is optional; present with the wrong element count it refuses the load.
    for (const int n : {400, 399}) {
        Qwen3AsrFixture::Options o;
        o.edit = [n](GgufFixture &f) {
            f.add_tensor("frontend.window", GGML_TYPE_F32, {n}, std::vector<float>(static_cast<size_t>(n), 0.5f));
        };
        ModelPtr m;
        // This is a full load, since a header-only one would not reach the tensors.
        EXPECT_EQ(qwen3_asr_test::load_fixture(fixture(), o, m), n == 400 ? VELORA_OK : VELORA_ERR_GGUF_LOAD) << n;
    }
}

TEST(Qwen3AsrLoad, TensorRefusals) {
    struct Case {
        // The named tensor is left out of the fixture. With a null edit it stays missing;
        // otherwise the edit adds a replacement under the same name, with a wrong shape or type.
        std::string omit;
        std::function<void(GgufFixture &)> edit;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"dec.token_embd.weight", nullptr, "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {"enc.blocks.1.ffn.fc2.bias", nullptr, "qwen3_asr: missing tensor \"enc.blocks.1.ffn.fc2.bias\""},
        {"dec.blocks.0.attn.k_norm.weight", nullptr, "qwen3_asr: missing tensor \"dec.blocks.0.attn.k_norm.weight\""},
        {"dec.token_embd.weight",
         [](GgufFixture &f) {
             // ne[0] is the embedding width, which must be the decoder's hidden size of 32; the
             // row count is right here, so only the width can be refused.
             f.add_random_tensor("dec.token_embd.weight", GGML_TYPE_F32, {16, 273});
         },
         "qwen3_asr: dec.token_embd.weight ne[0]=16, expected 32"},
        {"dec.token_embd.weight",
         [](GgufFixture &f) {
             // ne[1] is the number of rows, one for each of the 273 vocabulary entries; with 200
             // rows the higher ids would have no embedding.
             f.add_random_tensor("dec.token_embd.weight", GGML_TYPE_F32, {32, 200});
         },
         "qwen3_asr: dec.token_embd.weight ne[1]=200, expected 273"},
        {"dec.blocks.1.ffn.up.weight",
         [](GgufFixture &f) {
             // The shape is correct and only the type differs: the gate stays F32 (type 0) while
             // up becomes F16 (type 1). One joined tensor can have only one element type.
             f.add_random_tensor("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16, {32, 64});
         },
         "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
        // Integer embeddings would reach the row gather and the head's matrix product.
        {"dec.token_embd.weight",
         [](GgufFixture &f) {
             // The shape is the expected 32 x 273, so the type alone must cause the refusal.
             f.add_tensor("dec.token_embd.weight", GGML_TYPE_I32, {32, 273}, std::vector<float>(32 * 273, 1.0f));
         },
         "qwen3_asr: dec.token_embd.weight has type i32 (expected a float or quantised matrix type)"},
    };
    for (const Case &c : cases) {
        Qwen3AsrFixture::Options o;
        o.omit_tensors = {c.omit};
        // An empty std::function converts to false, which leaves the options without an edit for
        // the cases that only omit a tensor.
        if (c.edit) o.edit = c.edit;
        velora_test::expect_load_refused<ModelPtr>(
            c.omit, [&](ModelPtr &m) { return qwen3_asr_test::load_fixture(fixture(), o, m); }, c.message);
    }
}

TEST(Qwen3AsrLoad, SessionCacheTypes) {
    ModelPtr m;
    ASSERT_EQ(qwen3_asr_test::load_fixture(fixture(), {}, m), VELORA_OK);
    // The first number is the kv_type handed to the session: 1 selects F32, while 0, the harness
    // default, and 2 both give F16.
    for (const auto &c :
         std::vector<std::pair<int, ggml_type>>{{1, GGML_TYPE_F32}, {0, GGML_TYPE_F16}, {2, GGML_TYPE_F16}}) {
        auto s = qwen3_asr_test::session(*m, c.first);
        ASSERT_NE(s, nullptr);
        const auto &q = qwen3_asr_test::qs(s);
        // The cache tensor must exist before its type is read in the next check.
        ASSERT_NE(q.kv.k, nullptr);
        EXPECT_EQ(q.kv.k->type, c.second);
        // The session is opened with n_ctx 0, and the cache then gets 2048 positions, half of the
        // model's 4096.
        EXPECT_EQ(q.kv.n_ctx, 2048);
        // A new session has no batch set up yet.
        EXPECT_EQ(q.batch_n_seq, 0);
    }
    // A model of another family is refused.
    velora_test::expect_foreign_model_refused(velora::qwen3_asr::init_context);
}

} // namespace
