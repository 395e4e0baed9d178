// Loading cohere models: capabilities and the token-context block, the hyper-parameter refusals with
// their messages, the refusals of layouts no graph builds, the embedding against the vocabulary, the
// front-end tensors, and the folds done at load equal to the arithmetic they replace.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/cohere/run_parts.h"
#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using cohere_test::ModelPtr;
using velora_test::CohereFixture;
using velora_test::CohereProfile;
using velora_test::GgufFixture;
using velora_test::LogCapture;

// Loads the compact fixture after `edit` has changed its file contents. By default just the header
// is read, which is enough for the metadata checks.
velora_status load_edited(const std::function<void(GgufFixture &)> &edit, ModelPtr &m, bool header_only = true) {
    CohereFixture::Options o;
    o.edit = edit;
    return cohere_test::load_fixture(CohereFixture(CohereProfile::compact()), o, m, header_only);
}

// The values a caller reads after a full load, derived from the compact fixture's
// hyper-parameters.
TEST(CohereLoad, CapabilitiesAndTokenContext) {
    ModelPtr m;
    ASSERT_EQ(cohere_test::load_fixture(CohereFixture(CohereProfile::compact()), {}, m), VELORA_OK);
    EXPECT_EQ(m->variant, "cohere-fixture");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    // 5000 frames x 8 x 160 samples at 16 kHz.
    EXPECT_EQ(m->caps.max_audio_ms, 400000);
    EXPECT_NE(m->features & 8u, 0u);
    EXPECT_TRUE(m->lm_context.valid);
    EXPECT_TRUE(m->lm_context.fixed_max_audio);
    EXPECT_EQ(m->lm_context.max_positions, 64);
    EXPECT_EQ(m->lm_context.prompt_overhead_tokens, 10);
    EXPECT_EQ(m->lm_context.generation_reserve_tokens, 512);
    // One encoder frame covers 8 mel frames of 160 samples: 1280 samples, or 80 ms at 16 kHz.
    EXPECT_DOUBLE_EQ(m->lm_context.ms_per_audio_token, 80.0);
    // A key and a value of width 16 in each of the 2 decoder layers: 64 elements per position.
    EXPECT_EQ(m->lm_context.kv_elements_per_position, 2 * 16 * 2);
    EXPECT_EQ(m->hparams.eos_id, CohereFixture::k_eos);
    EXPECT_EQ(m->weights.encoder.blocks.size(), 2u);
    EXPECT_EQ(m->weights.dec_blocks.size(), 2u);
    EXPECT_TRUE(m->mel.has_value());
}

// Optional keys that are absent take defaults instead of failing the load.
TEST(CohereLoad, DefaultsAndUnlimitedLength) {
    CohereFixture::Options o;
    o.omit_keys = {"stt.variant", "stt.frontend.pad_mode", "stt.cohere.encoder.use_bias"};
    // A position table length of 0 means no limit, which the capabilities report as a maximum of 0
    // ms.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.cohere.encoder.pos_emb_max_len", 0); };
    ModelPtr m;
    ASSERT_EQ(cohere_test::load_fixture(CohereFixture(CohereProfile::compact()), o, m, true), VELORA_OK);
    EXPECT_EQ(m->variant, "cohere-asr");
    EXPECT_EQ(m->hparams.frontend.pad_mode, "reflect");
    EXPECT_TRUE(m->hparams.enc_use_bias);
    EXPECT_EQ(m->caps.max_audio_ms, 0);
}

// One metadata edit and the message it must cause; `what` names the case when it fails.
struct Refusal {
    const char *what;
    std::function<void(GgufFixture &)> edit;
    const char *message;
};

// Each case breaks one rule on an otherwise loadable fixture, and the expected message quotes the
// offending value, so a refusal by some other check does not pass.
TEST(CohereLoad, MetadataRefusals) {
    const std::vector<Refusal> cases = {
        {"zero encoder layers", [](GgufFixture &f) { f.set_u32("stt.cohere.encoder.n_layers", 0); },
         "cohere: encoder hparams must be positive"},
        {"encoder heads", [](GgufFixture &f) { f.set_u32("stt.cohere.encoder.n_heads", 3); },
         "cohere: encoder d_model (16) not divisible by n_heads (3)"},
        {"zero decoder inner", [](GgufFixture &f) { f.set_u32("stt.cohere.decoder.inner_size", 0); },
         "cohere: decoder hparams must be positive"},
        {"decoder heads", [](GgufFixture &f) { f.set_u32("stt.cohere.decoder.n_heads", 5); },
         "cohere: decoder hidden (16) not divisible by n_heads (5)"},
        {"activation", [](GgufFixture &f) { f.set_str("stt.cohere.decoder.activation", "gelu"); },
         "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"window above fft", [](GgufFixture &f) { f.set_u32("stt.frontend.win_length", 600); },
         "cohere: frontend win_length (600) > n_fft (512)"},
        {"band", [](GgufFixture &f) { f.set_f32("stt.frontend.f_max", 0.0f); },
         "cohere: frontend mel band invalid: f_min=0.000000 f_max=0.000000"},
        {"front-end type", [](GgufFixture &f) { f.set_str("stt.frontend.type", "raw"); },
         "cohere: unsupported frontend type \"raw\" (only \"mel\")"},
        {"window name", [](GgufFixture &f) { f.set_str("stt.frontend.window", "hamming"); },
         "cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"normalisation", [](GgufFixture &f) { f.set_str("stt.frontend.normalize", "none"); },
         "cohere: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        {"fft 400",
         [](GgufFixture &f) {
             // Both lengths are set: with the window equal to the FFT size, the window check
             // passes and the power-of-two check is the one that refuses.
             f.set_u32("stt.frontend.n_fft", 400);
             f.set_u32("stt.frontend.win_length", 400);
         },
         "cohere: frontend n_fft (400) must be a power of 2"},
        {"pad mode", [](GgufFixture &f) { f.set_str("stt.frontend.pad_mode", "none"); },
         "cohere: unsupported frontend pad_mode \"none\" (only \"reflect\" and \"constant\" are implemented)"},
        // Layouts the graphs cannot build are refused here rather than failing every run.
        {"subsampling 4", [](GgufFixture &f) { f.set_u32("stt.cohere.encoder.subsampling_factor", 4); },
         "cohere: unsupported encoder geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
        {"80 mels", [](GgufFixture &f) { f.set_u32("stt.frontend.num_mels", 80); },
         "cohere: unsupported encoder geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"},
        {"even kernel", [](GgufFixture &f) { f.set_u32("stt.cohere.encoder.conv_kernel", 4); },
         "cohere: encoder conv_kernel (4) must be odd"},
        {"65 decoder layers", [](GgufFixture &f) { f.set_u32("stt.cohere.decoder.n_layers", 65); },
         "cohere: decoder n_layers (65) exceeds the 64 the decoder graphs record"},
        {"positions below the prompt", [](GgufFixture &f) { f.set_u32("stt.cohere.decoder.max_seq_len", 9); },
         "cohere: decoder max_seq_len (9) is below the 10 prompt tokens"},
    };
    // The header alone is loaded here, so these refusals must come before any weights are read.
    for (const Refusal &c : cases) {
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load_edited(c.edit, m); }, c.message);
    }
}

// The boundary of the window check: 600 is refused against an FFT of 512, while 512 itself must
// pass.
TEST(CohereLoad, WindowEqualToFftIsAccepted) {
    ModelPtr m;
    EXPECT_EQ(load_edited([](GgufFixture &f) { f.set_u32("stt.frontend.win_length", 512); }, m), VELORA_OK);
}

// Decoding stops at the end token, so a vocabulary that does not name one is refused at load, even
// when only the header is read.
TEST(CohereLoad, TokenizerWithoutEndToken) {
    CohereFixture::Options o;
    o.omit_keys = {"tokenizer.ggml.eos_token_id"};
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(cohere_test::load_fixture(CohereFixture(CohereProfile::compact()), o, m, true), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"));
}

// Tensor shapes that do not agree with the hyper-parameters or the vocabulary. These cases load
// the weights too, because the header alone does not show the mismatch.
TEST(CohereLoad, TensorRefusals) {
    const CohereFixture fx(CohereProfile::compact());
    const int64_t v = fx.vocab();
    struct Case {
        const char *what;
        CohereFixture::Options options;
        const char *fragment;
    };
    std::vector<Case> cases(5);
    cases[0].what = "embedding narrower than the decoder";
    // Shapes are in ggml order, the row width first: ne[0] is the decoder width and ne[1] the
    // number of vocabulary rows.
    cases[0].options.shapes["dec.embed.token.weight"] = {8, v};
    cases[0].fragment = "cohere: dec.embed.token.weight ne[0]=8, expected 16";
    // Prompt ids index the embedding: its rows must be the vocabulary's.
    cases[1].what = "embedding shorter than the vocabulary";
    cases[1].options.shapes["dec.embed.token.weight"] = {16, v - 4};
    // The bias is shortened along with the embedding, so the two agree with each other and only
    // the comparison with the vocabulary can refuse them.
    cases[1].options.shapes["head.bias"] = {v - 4};
    cases[1].fragment = "rows, the vocabulary";
    cases[2].what = "missing embedding";
    cases[2].options.omit_tensors = {"dec.embed.token.weight"};
    cases[2].fragment = "cohere: missing tensor \"dec.embed.token.weight\"";
    cases[3].what = "head bias of another length";
    // The head adds one bias per vocabulary entry, so one value too many is refused as well.
    cases[3].options.shapes["head.bias"] = {v + 1};
    cases[3].fragment = "head.bias";
    cases[4].what = "filterbank of the wrong size";
    cases[4].options.edit = [](GgufFixture &f) {
        // Ten values are fewer than one for each of the 128 mel bins, so no valid filterbank has
        // this size.
        f.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {10}, std::vector<float>(10, 0.0f));
    };
    cases[4].fragment = "frontend.mel_filterbank";
    for (const Case &c : cases) {
        // Matched as fragments: these expectations give only the part of the message that
        // identifies the tensor or the rule.
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return cohere_test::load_fixture(fx, c.options, m); }, c.fragment,
            velora_test::LineMatch::fragment);
    }
}

// Loading replaces the batch normalisation by a scale and a shift, and the query bias by changed
// position biases. The test recomputes both from the values written to the file and compares them
// with the loaded tensors.
TEST(CohereLoad, FoldsEqualTheArithmeticTheyReplace) {
    const CohereFixture fx(CohereProfile::compact());
    LogCapture log;
    ModelPtr m;
    ASSERT_EQ(cohere_test::load_fixture(fx, {}, m), VELORA_OK);
    EXPECT_TRUE(log.has(VELORA_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks"));
    for (int i = 0; i < 2; ++i) {
        const std::string x = "enc.blocks." + std::to_string(i) + ".";
        const velora::cohere::CohereBlock &b = m->weights.encoder.blocks[static_cast<size_t>(i)];
        // The bias now lives in pos_bias_u and pos_bias_v. A graph that still found it here would
        // add it a second time.
        EXPECT_EQ(b.linear_q_b, nullptr);
        const std::vector<float> gamma = fx.values(x + "conv.bn.weight"), beta = fx.values(x + "conv.bn.bias"),
                                 mean = fx.values(x + "conv.bn.running_mean"),
                                 var = fx.values(x + "conv.bn.running_var"), q = fx.values(x + "attn.linear_q.bias"),
                                 u = fx.values(x + "attn.pos_bias_u"), v = fx.values(x + "attn.pos_bias_v");
        // Read back from the loaded tensors, while the vectors above come from the fixture that
        // wrote the file.
        const std::vector<float> scale = cohere_test::get_f32(b.bn_scale), shift = cohere_test::get_f32(b.bn_shift),
                                 fu = cohere_test::get_f32(b.pos_bias_u), fv = cohere_test::get_f32(b.pos_bias_v);
        // One value per encoder channel. The size is asserted first because the loop indexes up to
        // 15.
        ASSERT_EQ(scale.size(), 16u);
        for (size_t k = 0; k < 16; ++k) {
            // Normalising gives gamma * (x - mean) / sqrt(var + 1e-5) + beta, which is x * s +
            // (beta - mean * s). With gamma 2, var 4, mean 1 and beta 0.5, s is about 1 and the
            // shift about -0.5.
            const double s = gamma[k] / std::sqrt(static_cast<double>(var[k]) + 1e-5);
            EXPECT_NEAR(scale[k], s, 1e-6);
            EXPECT_NEAR(shift[k], beta[k] - mean[k] * s, 1e-6);
            // Attention uses (q + bias + u) with the content keys and (q + bias + v) with the
            // position keys, so adding the bias to u and v once at load gives the same sums.
            EXPECT_NEAR(fu[k], u[k] + q[k], 1e-7);
            EXPECT_NEAR(fv[k], v[k] + q[k], 1e-7);
        }
    }
}

// The init hook must check the family before it treats the model as a cohere one; a wrong cast
// would read unrelated memory.
TEST(CohereLoad, SessionRefusesAnotherFamily) {
    velora_test::expect_foreign_model_refused(velora::cohere::cohere_init_context);
}

} // namespace
