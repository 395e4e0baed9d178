// Loading canary_qwen models: capabilities, the context and encoder limits, the chat pieces and the
// fixed prompt, the key and tensor refusals with their messages (token ids and front-end values
// checked), the widening of BF16 and F16 weights, and the session hook.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using canary_qwen_test::fixture;
using canary_qwen_test::ModelPtr;
using velora_test::CanaryQwenFixture;
using velora_test::CanaryQwenProfile;
using velora_test::GgufFixture;
using velora_test::LogCapture;
namespace cq = velora::canary_qwen;

// Writes the shared fixture with one change made by edit, loads it into m and returns the load's
// status. Header-only is the default because most callers check keys alone; a test that opens a
// session or looks at weight tensors must pass false.
velora_status load_edited(const std::function<void(GgufFixture &)> &edit, ModelPtr &m, bool header_only = true) {
    CanaryQwenFixture::Options o;
    o.edit = edit;
    return canary_qwen_test::load_fixture(fixture(), o, m, header_only);
}

// The vocabulary size as the refusal messages print it. Taking it from the fixture keeps the
// expected texts right when pieces are added to it.
std::string vocab_text() { return std::to_string(fixture().vocab()); }

// Loads the unedited fixture in full and compares the model with the values the fixture writes.
// The numbers below hang together: changing the fixture's layers, heads or context length means
// working out the cache and audio limits again.
TEST(CanaryQwenLoad, CapabilitiesLimitsAndPrompt) {
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), {}, m), VELORA_OK);
    EXPECT_EQ(m->variant, "canary-qwen-fixture");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(m->features, 0x08u);
    EXPECT_TRUE(m->mel.has_value());
    EXPECT_EQ(m->weights.encoder.blocks.size(), 2u);
    EXPECT_EQ(m->weights.dec_blocks.size(), 2u);
    for (const auto &b : m->weights.encoder.blocks) {
        // ASSERT rather than EXPECT, so a block without its batch-norm scale or shift ends the
        // test here.
        ASSERT_NE(b.bn_scale, nullptr);
        ASSERT_NE(b.bn_shift, nullptr);
    }
    for (const auto &b : m->weights.dec_blocks) {
        ASSERT_NE(b.gate_up, nullptr);
        // The second dimension is 128, twice 64: the gate and up projections share one tensor, and
        // code that reads it has to split the rows in two.
        EXPECT_EQ(b.gate_up->ne[1], 2 * 64);
    }
    // Compares addresses, not contents: the tokenizer handed out must be the model's own
    // vocabulary, so it lives exactly as long as the model.
    EXPECT_EQ(m->tokenizer(), &m->vocab);
    EXPECT_EQ(m->hparams.eos_token_id, fixture().eos());
    EXPECT_EQ(m->hparams.audio_locator_id, fixture().audio_locator());
    // Equal to the decoder's hidden width of 32. The projected audio rows take the place of token
    // embeddings, so any other width is refused, as the perception case in KeyRefusals shows.
    EXPECT_EQ(m->hparams.perception_output_dim, 32);
    // 8 x (4096 - 288) x 160 x 1000 / 16000 ms; the encoder's 5000 positions hold more.
    EXPECT_EQ(m->caps.max_audio_ms, 304640);
    EXPECT_TRUE(m->lm_context.valid);
    EXPECT_FALSE(m->lm_context.fixed_max_audio);
    EXPECT_EQ(m->lm_context.max_positions, 4096);
    // A fixed allowance, not a count of this fixture's prompt. Here the text is spelled one byte
    // per token, so the real prompt is 32 + 13 = 45 tokens. The allowance and the reserve of 256
    // make up the 288 positions taken off the context in the audio limit.
    EXPECT_EQ(m->lm_context.prompt_overhead_tokens, 32);
    EXPECT_EQ(m->lm_context.generation_reserve_tokens, 256);
    // One encoder frame covers 8 mel frames of 160 samples: 8 x 160 / 16000 s = 80 ms.
    EXPECT_DOUBLE_EQ(m->lm_context.ms_per_audio_token, 80.0);
    // Keys and values (2) x decoder layers (2) x head width (8) x key/value heads (2) = 64
    // elements for one position. The head width follows from 32 hidden values over 4 heads.
    EXPECT_EQ(m->lm_context.kv_elements_per_position, 2 * 2 * 8 * 2);

    // The chat ids, resolved as whole pieces, and the prompt around the audio token by token.
    const auto &fx = fixture();
    // These ids come from looking up whole pieces by name, so "user" is a single id here, while
    // the prompt below spells the same word as four byte tokens.
    EXPECT_EQ(m->chat.im_start, fx.piece_id("<|im_start|>"));
    EXPECT_EQ(m->chat.im_end, fx.piece_id("<|im_end|>"));
    EXPECT_EQ(m->chat.user, fx.piece_id("user"));
    EXPECT_EQ(m->chat.assistant, fx.piece_id("assistant"));
    std::vector<int32_t> prefix = {m->chat.im_start};
    // The byte is unsigned because it indexes the piece table; a signed char above 127 would
    // become a negative index. One start token and 31 bytes give a prefix of 32 tokens.
    for (unsigned char c : std::string("user\nTranscribe the following: "))
        prefix.push_back(fx.piece_id(fx.pieces()[c]));
    // The suffix closes the user's turn and opens the assistant's, so that decoding starts on the
    // answer: 3 tokens here and 10 bytes below make 13.
    std::vector<int32_t> suffix = {m->chat.im_end, fx.piece_id(fx.pieces()['\n']), m->chat.im_start};
    for (unsigned char c : std::string("assistant\n"))
        suffix.push_back(fx.piece_id(fx.pieces()[c]));
    EXPECT_EQ(m->prompt_prefix_ids, prefix);
    EXPECT_EQ(m->prompt_suffix_ids, suffix);
}

// The limit is the smaller of two bounds, and a bound of 0 counts as unknown, not as no audio.
// With 4096 positions the context allows 3808 x 80 = 304640 ms; an encoder of 1000 positions
// allows 80000 ms and wins, while an encoder value of 0 leaves the context's figure. With 288
// positions nothing remains after the allowance and reserve, so the encoder's 80000 ms stands
// alone, and with neither bound the result is 0.
TEST(CanaryQwenLoad, AudioLimitIsTheSmallerOfContextAndEncoder) {
    struct Case {
        int positions;
        int pos_emb_max_len;
        int64_t max_audio_ms;
    };
    for (const Case &c : std::vector<Case>{{4096, 5000, 304640},
                                           {289, 0, 80},
                                           {288, 0, 0},
                                           {4096, 1000, 80000},
                                           {4096, 0, 304640},
                                           {288, 1000, 80000}}) {
        ModelPtr m;
        ASSERT_EQ(
            load_edited(
                [&](GgufFixture &f) {
                    f.set_u32("stt.canary_qwen.decoder.max_position_embeddings", static_cast<uint32_t>(c.positions));
                    f.set_u32("stt.canary_qwen.encoder.pos_emb_max_len", static_cast<uint32_t>(c.pos_emb_max_len));
                },
                m),
            VELORA_OK);
        EXPECT_EQ(m->caps.max_audio_ms, c.max_audio_ms) << c.positions << " " << c.pos_emb_max_len;
        // The helper knows the context bound alone. For 288 positions and an encoder of 1000 it
        // gives 0 although the capability says 80000, so the encoder bound has to be applied after
        // it.
        EXPECT_EQ(cq::canary_qwen_max_audio_ms(m->hparams), c.positions <= 288 ? 0 : 8 * (c.positions - 288) * 10);
    }
}

// A session can be opened with a smaller context than the model's, and its limit must then be
// worked out again. A context of 0 keeps the model's own. At 1288 positions both bounds meet:
// (1288 - 288) x 80 = 80000 ms. At 1000 the context is the tighter one: 712 x 80 = 56960 ms.
TEST(CanaryQwenLoad, SessionLimitsReportTheEncoderLimitBelowTheContext) {
    ModelPtr m;
    ASSERT_EQ(load_edited([](GgufFixture &f) { f.set_u32("stt.canary_qwen.encoder.pos_emb_max_len", 1000); }, m, false),
              VELORA_OK);
    for (const auto &c : std::vector<std::pair<int, int64_t>>{{0, 80000}, {1288, 80000}, {1000, 56960}}) {
        // The second argument is the cache type and the third the context length.
        auto s = canary_qwen_test::session(*m, 0, c.first);
        ASSERT_NE(s, nullptr);
        velora_session_limits lim;
        velora_session_limits_init(&lim);
        ASSERT_EQ(velora_session_get_limits(s.get(), &lim), VELORA_OK);
        EXPECT_EQ(lim.max_audio_ms, c.second) << c.first;
    }
}

// Unlike the other required keys tested here, a missing perception width does not stop the load.
// The model ends up with 32, which matches the decoder, and the log holds exactly one error line.
// A caller therefore cannot take an error line alone as a sign of a failed load.
TEST(CanaryQwenLoad, MissingPerceptionWidthLoadsWithItsErrorLine) {
    CanaryQwenFixture::Options o;
    o.omit_keys = {"stt.canary_qwen.perception.output_dim"};
    ModelPtr m;
    LogCapture log;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), o, m), VELORA_OK);
    EXPECT_EQ(m->hparams.perception_output_dim, 32);
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 1u);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "canary_qwen: required KV \"stt.canary_qwen.perception.output_dim\" missing or wrong type"));
}

using Refusal = velora_test::KeyRefusal;

// Each case changes one key of a valid file, so the refusal can come from that key alone, and the
// full message pins the values it reports. The first case has no edit: it stands for the key named
// in the call below, which is left out of the file.
TEST(CanaryQwenLoad, KeyRefusals) {
    const std::string v = vocab_text();
    // Several cases sit on an edge of their check. Zero key/value heads must be caught before 4 is
    // divided by them, the locator "7" is refused for being a string although it reads as a
    // number, and a head width of 16 fails because 4 x 16 = 64 is not 32.
    const std::vector<Refusal> cases = {
        {"missing key", nullptr, "canary_qwen: required KV \"stt.canary_qwen.encoder.d_ff\" missing or wrong type"},
        {"no kv heads", [](GgufFixture &f) { f.set_u32("stt.canary_qwen.decoder.n_kv_heads", 0); },
         "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (0)"},
        {"kv heads", [](GgufFixture &f) { f.set_u32("stt.canary_qwen.decoder.n_kv_heads", 3); },
         "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
        {"head width", [](GgufFixture &f) { f.set_u32("stt.canary_qwen.decoder.head_dim", 16); },
         "canary_qwen: dec.n_heads(4) * dec.head_dim(16) != dec.hidden(32)"},
        {"perception", [](GgufFixture &f) { f.set_u32("stt.canary_qwen.perception.output_dim", 16); },
         "canary_qwen: perception.output_dim(16) must equal dec.hidden(32) for direct concat into LM embedding "
         "stream"},
        {"locator type", [](GgufFixture &f) { f.set_str("stt.canary_qwen.perception.audio_locator_id", "7"); },
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"negative locator", [](GgufFixture &f) { f.set_i32("stt.canary_qwen.perception.audio_locator_id", -2); },
         "canary_qwen: audio_locator_id must be >= 0"},
        // An id the prompt feeds to the embedding lookup, and an end token that could never be chosen.
        {"locator outside", [](GgufFixture &f) { f.set_u32("stt.canary_qwen.perception.audio_locator_id", 70000); },
         "canary_qwen: stt.canary_qwen.perception.audio_locator_id (70000) is outside the vocabulary (vocab_size " + v +
             ")"},
        {"eos outside", [](GgufFixture &f) { f.set_u32("tokenizer.ggml.eos_token_id", 265); },
         "canary_qwen: tokenizer.ggml.eos_token_id (265) is outside the vocabulary (vocab_size " + v + ")"},
        {"subsampling", [](GgufFixture &f) { f.set_u32("stt.canary_qwen.encoder.subsampling_factor", 4); },
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {"mels", [](GgufFixture &f) { f.set_u32("stt.frontend.num_mels", 80); },
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        {"vocab", [](GgufFixture &f) { f.set_u32("stt.canary_qwen.decoder.vocab_size", 10); },
         "canary_qwen: tokenizer vocab (" + v + ") != decoder vocab_size (10)"},
        {"epsilon", [](GgufFixture &f) { f.set_f32("stt.canary_qwen.decoder.rms_norm_eps", 0.0f); },
         "canary_qwen: decoder rms_norm_eps=0 must be finite and positive"},
        // Front-end values checked before they size the front end's tables.
        {"no FFT", [](GgufFixture &f) { f.set_u32("stt.frontend.n_fft", 0); },
         "canary_qwen: frontend dimensions must be positive"},
        {"odd FFT", [](GgufFixture &f) { f.set_u32("stt.frontend.n_fft", 500); },
         "canary_qwen: frontend n_fft (500) must be a power of 2 (radix-2 FFT requirement)"},
        {"hop past window", [](GgufFixture &f) { f.set_u32("stt.frontend.hop_length", 2560); },
         "canary_qwen: frontend hop_length (2560) > win_length (400)"},
        {"8 kHz", [](GgufFixture &f) { f.set_u32("stt.frontend.sample_rate", 8000); },
         "canary_qwen: unsupported frontend sample_rate=8000 (only 16000 Hz)"},
        {"normalize", [](GgufFixture &f) { f.set_str("stt.frontend.normalize", "all_features"); },
         "canary_qwen: unsupported frontend normalize \"all_features\" (only \"per_feature\")"},
        {"pad mode", [](GgufFixture &f) { f.set_str("stt.frontend.pad_mode", "edge"); },
         "canary_qwen: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\")"},
        {"window", [](GgufFixture &f) { f.set_str("stt.frontend.window", "hamming"); },
         "canary_qwen: unsupported frontend window \"hamming\" (only \"hann\")"},
    };
    velora_test::expect_key_refusals<ModelPtr, CanaryQwenFixture::Options>(
        cases, "stt.canary_qwen.encoder.d_ff", [](const CanaryQwenFixture::Options &o, ModelPtr &m) {
            // Header-only loading is enough, since these refusals depend on keys and not on tensor
            // data.
            return canary_qwen_test::load_fixture(fixture(), o, m, true);
        });
}

// Separates keys that must be present from keys with a default. Making one of the first group
// optional, or the reverse, changes which files load, and this test shows it.
TEST(CanaryQwenLoad, RequiredAndOptionalFrontEndKeys) {
    for (const char *key : {"stt.frontend.pad_mode", "stt.frontend.normalize", "stt.frontend.f_max",
                            "stt.frontend.pre_emphasis", "stt.canary_qwen.perception.audio_locator_id"}) {
        CanaryQwenFixture::Options o;
        o.omit_keys = {key};
        ModelPtr m;
        EXPECT_EQ(canary_qwen_test::load_fixture(fixture(), o, m, true), VELORA_ERR_GGUF_LOAD) << key;
    }
    CanaryQwenFixture::Options o;
    // All three are left out together, so one successful load proves that none of them is needed.
    // The window falls back to "hann", the one value the loader accepts, and the embedding counts
    // as tied.
    o.omit_keys = {"stt.frontend.window", "stt.frontend.dither", "stt.canary_qwen.decoder.tie_word_embeddings"};
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), o, m, true), VELORA_OK);
    EXPECT_EQ(m->hparams.encoder.frontend.window, "hann");
    EXPECT_TRUE(m->hparams.dec_tie_word_embeddings);
}

// The flag is stored as the file gives it, but the decoder view does not act on it: the output
// matrix is the token embedding itself, compared by address. The load is a full one because the
// view needs real tensors.
TEST(CanaryQwenLoad, UntiedFlagStillUsesTheEmbeddingAsHead) {
    ModelPtr m;
    ASSERT_EQ(
        load_edited([](GgufFixture &f) { f.set_bool("stt.canary_qwen.decoder.tie_word_embeddings", false); }, m, false),
        VELORA_OK);
    EXPECT_FALSE(m->hparams.dec_tie_word_embeddings);
    const auto view = cq::decoder_view(m->weights, m->hparams);
    EXPECT_EQ(view.output, m->weights.token_embd);
}

TEST(CanaryQwenLoad, FirstMissingChatPieceNamed) {
    // The first case lacks two pieces and expects the report to name "<|im_end|>", so that piece
    // is looked up before "user". Reordering the lookups would change the message.
    for (const auto &c : std::vector<std::pair<std::set<std::string>, std::string>>{
             {{"<|im_end|>", "user"}, "<|im_end|>"}, {{"assistant"}, "assistant"}, {{"user"}, "user"}}) {
        CanaryQwenFixture::Options o;
        o.omit_pieces = c.first;
        ModelPtr m;
        LogCapture log;
        EXPECT_EQ(canary_qwen_test::load_fixture(fixture(), o, m, true), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(
            log.has(VELORA_LOG_ERROR, "canary_qwen: chat-template piece \"" + c.second + "\" not in tokenizer"));
        // A single error line shows that loading stops at the first missing piece instead of
        // listing them all.
        EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 1u);
    }
}

// Covers missing tensors and tensors of the wrong shape. For a wrong shape the original is left
// out and the edit adds another under the same name, so the file never holds two of that name.
TEST(CanaryQwenLoad, TensorRefusals) {
    struct Case {
        std::string omit;
        std::function<void(GgufFixture &)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"enc.proj.bias", nullptr, "canary_qwen: missing tensor \"enc.proj.bias\""},
        {"enc.blocks.1.conv.depthwise.bias", nullptr,
         "canary_qwen: missing tensor \"enc.blocks.1.conv.depthwise.bias\""},
        {"dec.blocks.1.attn.q_norm.weight", nullptr, "canary_qwen: missing tensor \"dec.blocks.1.attn.q_norm.weight\""},
        {"enc.proj.weight",
         [](GgufFixture &f) {
             f.add_random_tensor("enc.proj.weight", GGML_TYPE_F32, {32, 16});
         },
         "enc.proj.weight"},
        {"dec.token_embd.weight",
         [](GgufFixture &f) {
             f.add_random_tensor("dec.token_embd.weight", GGML_TYPE_F32, {32, 200});
         },
         "canary_qwen: dec.token_embd.weight ne[1]=200, expected " + vocab_text()},
    };
    for (const Case &c : cases) {
        CanaryQwenFixture::Options o;
        o.omit_tensors = {c.omit};
        if (c.edit) o.edit = c.edit;
        // The load is not header-only here, as the tensors are what is checked. Matching a
        // fragment lets the projection case require just the tensor's name, whatever the rest of
        // the line says.
        velora_test::expect_load_refused<ModelPtr>(
            c.omit, [&](ModelPtr &m) { return canary_qwen_test::load_fixture(fixture(), o, m); }, c.message,
            velora_test::LineMatch::fragment);
    }
}

// The pointwise kernels stay F16 on the CPU: the sgemm operation reads them without rounding the
// activations, and an F32 copy would double them.
TEST(CanaryQwenLoad, BF16LinearsAndF16DepthwiseConvolutionsWidenedOnTheCpu) {
    CanaryQwenProfile p = CanaryQwenProfile::compact();
    // Matrices and convolution kernels get different types, so the checks below can tell which
    // rule applied to which weight.
    p.matrix_type = GGML_TYPE_BF16;
    p.conv_type = GGML_TYPE_F16;
    const CanaryQwenFixture fx(p);
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fx, {}, m), VELORA_OK);
    const auto &w = m->weights;
    for (const ggml_tensor *t : {w.encoder.pre_encode.out_w, w.encoder.blocks[0].linear_q_w,
                                 w.encoder.blocks[1].ff2_linear2_w, w.encoder.blocks[1].depthwise_w, w.proj_w,
                                 w.token_embd, w.dec_blocks[0].q_w, w.dec_blocks[1].down_w, w.dec_blocks[1].gate_up})
        EXPECT_EQ(t->type, GGML_TYPE_F32) << t->name;
    for (const ggml_tensor *t : {w.encoder.blocks[0].pointwise1_w, w.encoder.blocks[1].pointwise2_w})
        EXPECT_EQ(t->type, GGML_TYPE_F16) << t->name;
    // The widened values are the file's (BF16 keeps 8 bits of mantissa).
    std::vector<float> got(static_cast<size_t>(ggml_nelements(w.proj_w)));
    // The byte count fits the float vector because the tensor is F32 by now; for a BF16 tensor it
    // would be half as large and the values unreadable as floats.
    ggml_backend_tensor_get(w.proj_w, got.data(), 0, ggml_nbytes(w.proj_w));
    const std::vector<float> want = fx.values("enc.proj.weight");
    ASSERT_EQ(got.size(), want.size());
    // Even cut off instead of rounded, a BF16 value is off by less than 2^-7, about 0.8 percent,
    // so 1 percent covers it. The small absolute term covers values at or near zero.
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-2 * std::fabs(want[i]) + 1e-6) << i;
}

// With F16 matrices and kernels only the depthwise kernels are copied at load on the CPU: the weights
// take the file's bytes, not an F32 copy of every pointwise kernel beside them.
TEST(CanaryQwenLoad, F16PointwiseKernelsAreNotCopied) {
    CanaryQwenProfile p = CanaryQwenProfile::compact();
    p.matrix_type = GGML_TYPE_F16;
    p.conv_type = GGML_TYPE_F16;
    const CanaryQwenFixture fx(p);
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fx, {}, m), VELORA_OK);
    size_t pointwise = 0, depthwise = 0;
    for (const auto &b : m->weights.encoder.blocks) {
        pointwise += ggml_nbytes(b.pointwise1_w) + ggml_nbytes(b.pointwise2_w);
        depthwise += ggml_nbytes(b.depthwise_w);
        // Mapped means the tensor still points into the file's bytes, so no second copy of this
        // kernel is held.
        EXPECT_TRUE(m->storage.is_mapped(b.pointwise1_w));
        EXPECT_EQ(b.depthwise_w->type, GGML_TYPE_F32);
    }
    ASSERT_GT(pointwise, 0u);
    // There is no copy buffer at all when nothing had to be copied, hence the null check.
    const size_t copied = m->storage.copied != nullptr ? ggml_backend_buffer_get_size(m->storage.copied) : 0;
    // The depthwise kernels are counted at their widened F32 size. Half the pointwise bytes are
    // left as slack for other copied weights and padding; F32 copies of all pointwise kernels
    // would add twice their F16 bytes and break the bound.
    EXPECT_LT(copied, depthwise + pointwise / 2) << "the copied weights hold no pointwise kernel";
}

// Type 1 asks for an F32 cache; 0 and 2 both give F16. The cache starts at 2048 positions although
// the model's context is 4096, and flash attention is on for the decoder but off for the encoder.
TEST(CanaryQwenLoad, SessionCacheTypesAndFlash) {
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), {}, m), VELORA_OK);
    for (const auto &c :
         std::vector<std::pair<int, ggml_type>>{{1, GGML_TYPE_F32}, {0, GGML_TYPE_F16}, {2, GGML_TYPE_F16}}) {
        auto s = canary_qwen_test::session(*m, c.first);
        ASSERT_NE(s, nullptr);
        const auto &q = canary_qwen_test::cs(s);
        ASSERT_NE(q.kv.k, nullptr);
        EXPECT_EQ(q.kv.k->type, c.second);
        EXPECT_EQ(q.kv.n_ctx, 2048);
        EXPECT_FALSE(q.enc_flash);
        EXPECT_TRUE(q.dec_flash);
    }
    // The session hook is handed a model of another architecture and has to refuse it.
    velora_test::expect_foreign_model_refused(cq::init_context);
}

} // namespace
