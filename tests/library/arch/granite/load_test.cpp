// granite_speech model files: the capabilities and limits published, every key refusal in its
// order (with the geometry faults the encoder and projector would otherwise hit), the chat pieces,
// the tensor catalogue, the batch-norm fold and the session.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/granite/hparams.h"
#include "harness.h"
#include "support/batch_norm_fold.h"
#include "support/family_load.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using granite_test::ModelPtr;
using velora_test::GgufFixture;
using velora_test::GraniteFixture;
using velora_test::GraniteProfile;
using velora_test::LogCapture;
namespace g = velora::granite;

// The same compact fixture that hello() loads, so piece ids and tensor values read from it can be
// compared with what that model holds.
const GraniteFixture &fixture() { return velora_test::compact_fixture<GraniteFixture, GraniteProfile>(); }

TEST(GraniteLoad, CapabilitiesLimitsAndWeights) {
    ModelPtr m = granite_test::hello();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->variant, "granite-speech-fixture");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_WORD);
    EXPECT_TRUE(m->caps.translate);
    const uint32_t want =
        (1u << 3) | VELORA_FEATURE_DIARIZATION | VELORA_FEATURE_VOCABULARY | VELORA_FEATURE_TRANSCRIPT_PREFIX;
    // Masking with the wanted bits lets the model publish further features without failing here.
    EXPECT_EQ(m->features & want, want);
    // window 6, two frames per rate step, 3 tokens per window: 6 x 160 x ((4096 - 320) / 3) x 2000 / 16000.
    EXPECT_EQ(m->caps.max_audio_ms, int64_t{6} * 160 * ((4096 - 320) / 3) * 2000 / 16000);
    EXPECT_TRUE(m->lm_context.valid);
    // The overhead and the reserve below add up to 320, the amount taken off the 4096 positions in
    // the audio limit above. That leaves 3776 positions, or 1258 whole windows of 3 tokens, and at
    // 120 ms a window the limit comes to 150960 ms. Changing either value moves that limit too.
    EXPECT_EQ(m->lm_context.prompt_overhead_tokens, 64);
    EXPECT_EQ(m->lm_context.generation_reserve_tokens, 256);
    // A window covers 6 x 160 x 2 = 1920 samples, which is 120 ms at 16 kHz, and its 3 tokens
    // share that time, 40 ms each.
    EXPECT_DOUBLE_EQ(m->lm_context.ms_per_audio_token, 40.0);
    // The product is 64 elements for one position; the 8 is the decoder's head width, a hidden
    // size of 32 split over 4 heads.
    EXPECT_EQ(m->lm_context.kv_elements_per_position, 2 * 2 * 8 * 2);
    EXPECT_EQ(m->hparams.eos_id, fixture().eos());
    EXPECT_EQ(m->hparams.pad_id, fixture().piece_id("<|pad|>"));
    EXPECT_EQ(m->chat.start_of_role, fixture().piece_id("<|start_of_role|>"));
    // The fold: scale = gamma / sqrt(var + 1e-5), shift = beta - mean x scale, on every block.
    ASSERT_EQ(m->weights.enc.blocks.size(), 2u);
    // The size assertion above has to end the test on a mismatch, because operator[] below does
    // not check its index. The expected fold is worked out from the raw values the fixture wrote,
    // so it does not depend on the loader's own arithmetic.
    for (int b = 0; b < 2; ++b) {
        const auto &blk = m->weights.enc.blocks[static_cast<size_t>(b)];
        velora_test::expect_folded_batch_norm([](const std::string &n) { return fixture().values(n); },
                                              "enc.blocks." + std::to_string(b) + ".conv.bn.", blk.bn_scale,
                                              blk.bn_shift, std::to_string(b));
    }
    EXPECT_NE(m->weights.dec_blocks.at(0).gate_up, nullptr);
    // A null output tensor is how the loaded model shows that it has no separate head;
    // UntiedHeadIsBound checks the opposite case.
    EXPECT_EQ(m->weights.output, nullptr); // tied
}

TEST(GraniteLoad, OptionalKeysAndTheirDefaults) {
    GraniteFixture::Options o;
    // These keys may be absent without a refusal. Dropping the concatenated blocks also changes
    // the expected projector input from 32 x (1 + 1) = 64 to 32, so the edit below must go with it
    // or the width rule would refuse the file.
    o.omit_keys = {"stt.variant", "stt.capability.word_timestamps", "stt.capability.speaker_diarization",
                   "tokenizer.chat_template", "stt.granite.encoder.cat_hidden_layers"};
    // Without concatenated blocks the projector reads the final block alone.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.granite.projector.encoder_hidden_size", 32); };
    ModelPtr m;
    // Loading the header alone is enough, since the checks below look at metadata and not at
    // tensors.
    ASSERT_EQ(granite_test::load_fixture(fixture(), o, m, true), VELORA_OK);
    // The published name falls back to the family's, while the parsed hyperparameters keep what
    // was read, so the two fields are not interchangeable.
    EXPECT_EQ(m->variant, "granite-speech");
    EXPECT_EQ(m->hparams.variant, "");
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(m->features & VELORA_FEATURE_DIARIZATION, 0u);
    EXPECT_EQ(m->chat_template, "");
    EXPECT_TRUE(m->hparams.enc_cat_hidden_layers.empty());
    EXPECT_EQ(m->hparams.frontend.pad_mode, "reflect");
    EXPECT_EQ(m->hparams.frontend.mel_norm, "htk");
    EXPECT_TRUE(m->hparams.dec_tie_word_embeddings); // as the fixture writes it
}

using Refusal = velora_test::KeyRefusal;

// Each case starts from a header that loads and breaks one rule, so the refusal seen can be traced
// to that rule. The edits that swap the one cat_hidden_layers entry for another keep the entry
// count, and with it the counted width of 32 x (1 + 1) = 64, so it is the entry itself that is
// refused. A new case that touches a linked key must keep the other rules satisfied in the same
// way.
TEST(GraniteLoad, KeyRefusals) {
    // Several values sit right at an edge. A context of 17 is one above the 16 positions, and
    // layer entry 2 is the first outside a two-block encoder. The NaN case matters because
    // comparisons with NaN are false, so a test written as "x <= 0" would let it through. The
    // query cases rest on integer division: 6 / 2 = 3 is accepted, 6 / 3 = 2 is no multiple of 3,
    // and 6 / 7 and 0 / 2 both give 0.
    const std::vector<Refusal> cases = {
        {"missing key", nullptr, "granite: required KV \"stt.granite.encoder.conv_expansion\" missing or wrong type"},
        {"encoder zero", [](GgufFixture &f) { f.set_u32("stt.granite.encoder.context_size", 0); },
         "granite: encoder hparams must be positive"},
        {"heads", [](GgufFixture &f) { f.set_u32("stt.granite.encoder.head_dim", 8); },
         "granite: encoder n_heads * head_dim (2 * 8) != hidden (32)"},
        {"context", [](GgufFixture &f) { f.set_u32("stt.granite.encoder.context_size", 17); },
         "granite: context_size (17) > max_pos_emb (16)"},
        {"width", [](GgufFixture &f) { f.set_u32("stt.granite.projector.encoder_hidden_size", 32); },
         "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 32 * (1 + 1) = 64"},
        {"cat range", [](GgufFixture &f) { f.set_i32_array("stt.granite.encoder.cat_hidden_layers", {2}); },
         "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
        {"cat negative", [](GgufFixture &f) { f.set_i32_array("stt.granite.encoder.cat_hidden_layers", {-1}); },
         "granite: cat_hidden_layers entry -1 out of range [0, 2)"},
        {"cat type", [](GgufFixture &f) { f.set_str_array("stt.granite.encoder.cat_hidden_layers", {"1"}); },
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        // Entries the encoder could not keep: its output would be narrower than the width counted.
        {"cat zero", [](GgufFixture &f) { f.set_i32_array("stt.granite.encoder.cat_hidden_layers", {0}); },
         "granite: cat_hidden_layers entry 0 names no block output"},
        {"cat repeated",
         [](GgufFixture &f) {
             f.set_i32_array("stt.granite.encoder.cat_hidden_layers", {1, 1});
             // Two entries raise the counted width to 32 x (1 + 2) = 96. With the projector set to
             // match, the width rule is met and the repeated entry is what remains to be refused.
             f.set_u32("stt.granite.projector.encoder_hidden_size", 96);
         },
         "granite: cat_hidden_layers entry 1 is repeated"},
        {"projector zero", [](GgufFixture &f) { f.set_u32("stt.granite.projector.intermediate", 0); },
         "granite: projector hparams must be positive"},
        {"projector heads", [](GgufFixture &f) { f.set_u32("stt.granite.projector.n_heads", 3); },
         "granite: projector hidden (16) not divisible by n_heads (3)"},
        {"projector act", [](GgufFixture &f) { f.set_str("stt.granite.projector.hidden_act", "relu"); },
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"position type",
         [](GgufFixture &f) { f.set_str("stt.granite.projector.position_embedding_type", "relative"); },
         "granite: unsupported projector position_embedding_type \"relative\" (only absolute)"},
        {"decoder zero", [](GgufFixture &f) { f.set_u32("stt.granite.decoder.n_kv_heads", 0); },
         "granite: decoder hparams must be positive"},
        {"kv heads", [](GgufFixture &f) { f.set_u32("stt.granite.decoder.n_kv_heads", 3); },
         "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"dec width", [](GgufFixture &f) { f.set_u32("stt.granite.decoder.head_dim", 4); },
         "granite: dec n_heads * head_dim (4 * 4) != hidden (32)"},
        {"dec act", [](GgufFixture &f) { f.set_str("stt.granite.decoder.hidden_act", "gelu"); },
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"multiplier", [](GgufFixture &f) { f.set_f32("stt.granite.decoder.residual_multiplier", 0.0f); },
         "granite: decoder multipliers must be > 0 (emb=2, logits=4, attn=0.25, residual=0)"},
        {"NaN multiplier", [](GgufFixture &f) { f.set_f32("stt.granite.decoder.logits_scaling", std::nanf("")); },
         "granite: decoder multipliers must be > 0 (emb=2, logits=nan, attn=0.25, residual=0.5)"},
        {"frontend type", [](GgufFixture &f) { f.set_str("stt.frontend.type", "fbank"); },
         "granite: unsupported frontend type \"fbank\""},
        {"normalize", [](GgufFixture &f) { f.set_str("stt.frontend.normalize", "global"); },
         "granite: unsupported frontend normalize \"global\" (only \"per_utterance\")"},
        {"mel norm", [](GgufFixture &f) { f.set_str("stt.frontend.mel_norm", "slaney"); },
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        // Faults the graphs would meet: rows of another width than two mel frames, and windows whose
        // token count does not repeat the three stored queries.
        {"input width", [](GgufFixture &f) { f.set_u32("stt.granite.encoder.input_dim", 30); },
         "granite: encoder input_dim (30) != 2 * num_mels (16)"},
        {"queries", [](GgufFixture &f) { f.set_u32("stt.granite.downsample_rate", 3); },
         "granite: window_size (6) / downsample_rate (3) gives 2 queries per window, not a positive multiple of "
         "the 3 stored queries"},
        {"no queries", [](GgufFixture &f) { f.set_u32("stt.granite.downsample_rate", 7); },
         "granite: window_size (6) / downsample_rate (7) gives 0 queries per window, not a positive multiple of "
         "the 3 stored queries"},
        {"no window", [](GgufFixture &f) { f.set_u32("stt.granite.window_size", 0); },
         "granite: window_size (0) / downsample_rate (2) gives 0 queries per window, not a positive multiple of "
         "the 3 stored queries"},
        {"8 kHz", [](GgufFixture &f) { f.set_u32("stt.frontend.sample_rate", 8000); },
         "granite: unsupported frontend sample_rate=8000 (only 16000 Hz)"},
        {"vocab", [](GgufFixture &f) { f.set_u32("stt.granite.decoder.vocab_size", 10); },
         "granite: tokenizer vocab (267) != decoder vocab_size (10)"},
    };
    // The first case has no edit of its own; its message names the key passed here, so the two
    // strings have to be changed together.
    velora_test::expect_key_refusals<ModelPtr, GraniteFixture::Options>(
        cases, "stt.granite.encoder.conv_expansion", [](const GraniteFixture::Options &o, ModelPtr &m) {
            // The refusals are decided from metadata, so the weights are not asked for and no case
            // depends on tensor data.
            return granite_test::load_fixture(fixture(), o, m, true);
        });
}

TEST(GraniteLoad, RequiredChatPiecesAndEos) {
    // The pieces are dropped one at a time, because with several gone at once the message could
    // name just one of them. The role pieces are not on this list.
    for (const char *piece : {"<|audio|>", "<|end_of_text|>", "<|pad|>"}) {
        GraniteFixture::Options o;
        o.omit_pieces = {piece};
        ModelPtr m;
        // A fresh capture in each round keeps an earlier round's lines from satisfying this
        // round's check.
        LogCapture log;
        EXPECT_EQ(granite_test::load_fixture(fixture(), o, m, true), VELORA_ERR_GGUF_LOAD) << piece;
        EXPECT_TRUE(
            log.has(VELORA_LOG_ERROR, std::string("granite: tokenizer missing required piece \"") + piece + "\""))
            << piece;
    }
    GraniteFixture::Options o;
    // The <|end_of_text|> piece is still in the vocabulary here, so the refusal shows that the end
    // id is taken from its key and not worked out from the piece.
    o.omit_keys = {"tokenizer.ggml.eos_token_id"};
    ModelPtr m;
    LogCapture log;
    EXPECT_EQ(granite_test::load_fixture(fixture(), o, m, true), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite: tokenizer has no eos_token_id"));
}

// Unlike the key tests, this one loads the weights as well, since that is the step in which
// tensors are looked up and their shapes compared. The cases are spread over encoder, projector
// and decoder, and over weights, biases and a batch-norm statistic, so a group that stopped being
// looked up would show.
TEST(GraniteLoad, TensorCatalogue) {
    struct Case {
        std::string tensor;
        std::vector<int64_t> shape; // empty: left out
    };
    // The shapes given are wrong for the compact profile. For example, proj.query has 2 queries
    // where the file stores 3, and the cross-attention key takes 32 inputs where the concatenated
    // encoder output is 64 wide.
    const std::vector<Case> cases = {
        {"enc.input_linear.weight", {}},
        {"enc.ctc_bypass.bias", {}},
        {"enc.blocks.1.norm_post.bias", {}},
        {"enc.blocks.0.attn.rel_pos_emb.weight", {16, 32}},
        {"enc.blocks.0.conv.bn.running_var", {}},
        {"proj.query", {16, 2, 1}},
        {"proj.qformer.blocks.1.cross_attn.k.weight", {32, 16}},
        {"dec.blocks.1.ffn.down.weight", {}},
        {"dec.output_norm.weight", {}},
    };
    for (const Case &c : cases) {
        GraniteFixture::Options o;
        if (c.shape.empty())
            o.omit_tensors = {c.tensor};
        else
            o.shapes[c.tensor] = c.shape;
        // The tensor name serves both as the label of the case and as the text looked for in the
        // log. Matching a fragment leaves the rest of the message free to change, as long as it
        // names the tensor.
        velora_test::expect_load_refused<ModelPtr>(
            c.tensor, [&](ModelPtr &m) { return granite_test::load_fixture(fixture(), o, m); }, c.tensor,
            velora_test::LineMatch::fragment);
    }
    // Gate and up of a layer share their type; a tied model never looks for a head.
    GraniteFixture::Options o;
    // Only the up tensor of layer 1 changes type and its shape stays right, so neither the shape
    // checks nor layer 0 can be what refuses the file.
    o.types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16;
    ModelPtr m;
    LogCapture log;
    EXPECT_EQ(granite_test::load_fixture(fixture(), o, m), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("ffn gate/up dtype mismatch at layer 1"));
}

TEST(GraniteLoad, UntiedHeadIsBound) {
    GraniteProfile p = GraniteProfile::compact();
    // The flag has to be set before the fixture is built from the profile, which is why this test
    // has its own fixture and leaves the shared one alone.
    p.tied = false;
    const GraniteFixture fx(p);
    ModelPtr m;
    ASSERT_EQ(granite_test::load_fixture(fx, fx.scripted_hello(), m), VELORA_OK);
    EXPECT_NE(m->weights.output, nullptr);
    GraniteFixture::Options o = fx.scripted_hello();
    // An untied file that lacks its head must be refused; falling back to the embeddings would run
    // the model with the wrong output weights.
    o.omit_tensors = {"dec.output.weight"};
    EXPECT_EQ(granite_test::load_fixture(fx, o, m), VELORA_ERR_GGUF_LOAD);
}

TEST(GraniteLoad, MaxAudioTable) {
    struct Case {
        int window, rate, hop, positions;
        int64_t max_ms;
        double ms_per_token;
    };
    // In the first row a window spans 15 x 160 x 2 = 4800 samples, or 300 ms, shared by 15 / 5 = 3
    // tokens, hence 100 ms a token. The (4096 - 320) / 3 = 1258 windows then give 377400 ms. With
    // 320 positions no audio fits, yet a token still lasts 100 ms, because its length depends on
    // the window and not on the context.
    const Case cases[] = {
        {15, 5, 160, 4096, 377400, 100.0}, // 15 x 160 x 1258 x 2000 / 16000
        {15, 5, 160, 320, 0, 100.0},       // no room beyond the reserve
        {15, 0, 160, 4096, 377400, 100.0}, // the stored three queries
        {15, 20, 160, 4096, 0, 0.0},       // a rate above the window
        {0, 5, 160, 4096, 0, 0.0},         {15, 5, 0, 4096, 0, 0.0},
    };
    for (const Case &c : cases) {
        // The hyperparameters are filled in directly because a header with a window of 0 or a rate
        // above the window is refused at load. The two functions still have to return 0 for such
        // values and must not divide by zero.
        g::GraniteHParams hp;
        hp.window_size = c.window;
        hp.downsample_rate = c.rate;
        hp.frontend.hop_length = c.hop;
        hp.frontend.sample_rate = 16000;
        hp.dec_max_position_embeddings = c.positions;
        EXPECT_EQ(g::granite_max_audio_ms(hp), c.max_ms) << c.window << "/" << c.rate << " " << c.positions;
        EXPECT_DOUBLE_EQ(g::ms_per_audio_token(hp), c.ms_per_token) << c.window << "/" << c.rate;
    }
}

TEST(GraniteLoad, SessionAndForeignModel) {
    ModelPtr m = granite_test::hello();
    // The session is declared after the model and so is destroyed first, which keeps the model
    // alive for the whole life of the session.
    granite_test::SessionPtr s = granite_test::session(*m, 777);
    ASSERT_NE(s, nullptr);
    // The requested context size is kept exactly, neither rounded nor replaced by the model's 4096
    // positions.
    EXPECT_EQ(s->n_ctx, 777);
    EXPECT_TRUE(granite_test::gs(s).dec_flash);
    EXPECT_EQ(granite_test::gs(s).kv.k, nullptr); // the run makes the cache
    velora_test::expect_foreign_model_refused(g::init_context);
}

} // namespace
