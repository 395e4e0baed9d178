// granite_speech_nar model files: the capabilities and limits published, the optional keys and their
// defaults, every key refusal (with the geometry faults the graphs would otherwise hit), the tensor
// catalogue with and without a BPE head, the batch-norm fold and the session.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/granite_nar/hparams.h"
#include "arch/granite_nar/run.h"
#include "harness.h"
#include "support/batch_norm_fold.h"
#include "support/family_load.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using granite_nar_test::ModelPtr;
using velora_test::GgufFixture;
using velora_test::GraniteNarFixture;
using velora_test::GraniteNarProfile;
using velora_test::LogCapture;
namespace gn = velora::granite_nar;

// The harness's scripted model is loaded from this same shared fixture, so eos(), vocab() and
// values() describe the very file under test. An Options value changes the file that is written,
// not the fixture.
const GraniteNarFixture &fixture() { return velora_test::compact_fixture<GraniteNarFixture, GraniteNarProfile>(); }

TEST(GraniteNarLoad, CapabilitiesLimitsAndWeights) {
    ModelPtr m = granite_nar_test::hello();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->variant, "granite-speech-nar-fixture");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_NE(m->features & (1u << 3), 0u);
    // block 6 / rate 2 = 3 tokens a window: 6 x 160 x ((4096 - 256) / 3) x 2000 / 16000.
    EXPECT_EQ(m->caps.max_audio_ms, 153600);
    EXPECT_TRUE(m->lm_context.valid);
    EXPECT_EQ(m->lm_context.max_positions, 4096);
    EXPECT_EQ(m->lm_context.prompt_overhead_tokens, 0);
    EXPECT_EQ(m->lm_context.generation_reserve_tokens, 256);
    // One window takes 6 x 2 frames of 10 ms, 120 ms, and gives 3 tokens, hence 40 ms each. This
    // agrees with the limit above: 153600 / 40 = 3840 = 4096 - 256.
    EXPECT_DOUBLE_EQ(m->lm_context.ms_per_audio_token, 40.0);
    EXPECT_EQ(m->lm_context.kv_elements_per_position, 2 * 8 * 2 * 2);
    EXPECT_EQ(m->hparams.eos_id, fixture().eos());
    EXPECT_EQ(m->hparams.layer_indices, (std::vector<int32_t>{1, -1}));
    EXPECT_TRUE(m->hparams.attn_bias && m->hparams.mlp_bias && m->hparams.scale_projected_embeddings);
    EXPECT_TRUE(m->hparams.tie_word_embeddings);
    EXPECT_TRUE(m->hparams.ctc_chars.empty());
    EXPECT_NE(m->weights.bpe_w, nullptr);
    ASSERT_EQ(m->weights.layer_norm_w.size(), 2u);
    EXPECT_NE(m->weights.dec_blocks.at(0).gate_up, nullptr);
    // The fold: scale = gamma / sqrt(var + 1e-5), shift = beta - mean x scale, on every block.
    ASSERT_EQ(m->weights.enc.blocks.size(), 2u);
    for (int b = 0; b < 2; ++b) {
        const auto &blk = m->weights.enc.blocks[static_cast<size_t>(b)];
        // The raw batch-norm arrays are read from the fixture, so the expected scale and shift are
        // worked out apart from the loader.
        velora_test::expect_folded_batch_norm([](const std::string &n) { return fixture().values(n); },
                                              "enc.blocks." + std::to_string(b) + ".conv_bn.", blk.bn_scale,
                                              blk.bn_shift, std::to_string(b));
    }
}

// Queries per window are block / rate in whole numbers, and the limit is the time of one window
// times the windows that fit into the positions left after the reserve. The first row gives 15 / 5
// = 3 queries, 15 x 160 x 2000 / 16000 = 300 ms a window, and 300 x 1280 = 384000. Where no token,
// hop or room remains, the limit is 0.
TEST(GraniteNarLoad, AudioLimitsOfTheWindowGeometry) {
    struct Case {
        int32_t block, rate, hop, rate_hz, positions;
        int64_t max_ms;
        int32_t queries;
    } cases[] = {
        {15, 5, 160, 16000, 4096, 384000, 3}, // 100 ms a token, (4096 - 256) / 3 = 1280 windows
        {6, 2, 160, 16000, 4096, 153600, 3},
        {4, 5, 160, 16000, 4096, 0, 0}, // a block shorter than the rate: no tokens
        {6, 0, 160, 16000, 4096, 0, 3}, // no rate: 3 queries, but the block-count formula gives
        {6, 2, 160, 16000, 256, 0, 3},  // no room beyond the reserve
        {6, 2, 0, 16000, 4096, 0, 3},   // no hop
    };
    for (const Case &c : cases) {
        gn::GraniteNarHParams hp;
        hp.block_size = c.block;
        hp.downsample_rate = c.rate;
        hp.frontend.hop_length = c.hop;
        hp.frontend.sample_rate = c.rate_hz;
        hp.max_position_embeddings = c.positions;
        EXPECT_EQ(gn::queries_per_window(hp), c.queries) << c.block << "/" << c.rate;
        if (c.rate != 0) {
            EXPECT_EQ(gn::granite_nar_max_audio_ms(hp), c.max_ms) << c.block << "/" << c.rate;
        }
    }
    // The run's context: the session's when positive and below the model's.
    EXPECT_EQ(gn::run_context(0, 4096), 4096);
    // A session can narrow the context but not widen it: 100 wins over 4096, while 5000 falls back
    // to 4096, and 0 leaves the choice to the model.
    EXPECT_EQ(gn::run_context(100, 4096), 100);
    EXPECT_EQ(gn::run_context(5000, 4096), 4096);
}

TEST(GraniteNarLoad, OptionalKeysAndTheirDefaults) {
    GraniteNarFixture::Options o;
    o.omit_keys = {"stt.variant", "stt.granite_nar.encoder.bpe_blank_id", "stt.granite_nar.encoder.layer_indices"};
    // Without layer indices the projector reads the last block alone.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.granite_nar.projector.num_encoder_layers", 1); };
    // A single capture of 32 values now feeds the projection to 16, so the stored tensor has to
    // shrink along with the layer count, as does the list of layer norms below.
    o.shapes["prj.layer_projector.weight"] = {32, 16};
    o.omit_tensors = {"prj.layer_norms.1.weight", "prj.layer_norms.1.bias"};
    LogCapture log;
    ModelPtr m;
    ASSERT_EQ(granite_nar_test::load_fixture(fixture(), o, m), VELORA_OK);
    EXPECT_EQ(m->variant, "granite-speech-nar");
    EXPECT_EQ(m->hparams.bpe_blank_id, 0);
    // The message is that of a required key, yet its absence does not stop this load: the blank id
    // becomes 0. A missing conv_expansion, in the key refusals below, does stop it.
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"));
    EXPECT_EQ(m->hparams.layer_indices, (std::vector<int32_t>{-1}));
    granite_nar_test::SessionPtr s = granite_nar_test::session(*m);
    const std::vector<float> pcm = granite_nar_test::clip(8000);
    const velora_run_params p = granite_nar_test::params();
    ASSERT_EQ(gn::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), VELORA_OK);
    // The run shows that the single capture holds through the graphs: 32 values a frame, where two
    // captured layers would give 64.
    EXPECT_EQ(granite_nar_test::ns(s).captures.size(), static_cast<size_t>(32 * granite_nar_test::ns(s).n_frames));
}

using Refusal = velora_test::KeyRefusal;

// Each edit breaks an otherwise valid file, so the expected message names the fault that was put
// in. Some faults miss by one: a context of 18 reaches offset 17 where the table ends at 16. In
// the last case, with blank id 0 and ids moved one down, the top class vocab + 1 would give draft
// id vocab, one beyond the last valid id.
TEST(GraniteNarLoad, KeyRefusals) {
    const std::string e = "stt.granite_nar.encoder.", j = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
    const std::vector<Refusal> cases = {
        {"missing key", nullptr,
         "granite_nar: required KV \"stt.granite_nar.encoder.conv_expansion\" missing or wrong type"},
        {"indices type", [&](GgufFixture &f) { f.set_str_array(e + "layer_indices", {"1"}); },
         "granite_nar: encoder.layer_indices wrong type"},
        {"chars type", [](GgufFixture &f) { f.set_u32("stt.granite_nar.ctc_chars", 3); },
         "granite_nar: ctc_chars wrong type"},
        {"captured layers", [&](GgufFixture &f) { f.set_u32(j + "num_encoder_layers", 3); },
         "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
        {"llm width", [&](GgufFixture &f) { f.set_u32(j + "llm_dim", 16); },
         "granite_nar: dec_hidden (32) != prj_llm_dim (16)"},
        // What the graphs assume of a file, refused here rather than read past at run time.
        {"position range", [&](GgufFixture &f) { f.set_u32(e + "context_size", 18); },
         "granite_nar: context_size - 1 (17) > max_pos_emb (16)"},
        {"input width", [&](GgufFixture &f) { f.set_u32(e + "input_dim", 30); },
         "granite_nar: encoder input_dim (30) != 2 * num_mels (16)"},
        {"capture width", [&](GgufFixture &f) { f.set_u32(j + "encoder_dim", 16); },
         "granite_nar: prj_encoder_dim (16) != enc_hidden (32)"},
        {"no indices",
         [&](GgufFixture &f) {
             f.set_i32_array(e + "layer_indices", {});
             // The count is cleared together with the list, so the two agree and the empty list
             // itself is what gets refused.
             f.set_u32(j + "num_encoder_layers", 0);
         },
         "granite_nar: encoder.layer_indices is empty"},
        {"one block", [&](GgufFixture &f) { f.set_u32(e + "n_layers", 1); }, "granite_nar: encoder n_layers (1) < 2"},
        {"even kernel", [&](GgufFixture &f) { f.set_u32(e + "conv_kernel_size", 4); },
         "granite_nar: conv_kernel_size (4) must be odd"},
        {"encoder zero", [&](GgufFixture &f) { f.set_u32(e + "n_heads", 0); },
         "granite_nar: encoder hparams must be positive"},
        {"no rate", [&](GgufFixture &f) { f.set_u32(j + "downsample_rate", 0); },
         "granite_nar: projector hparams must be positive"},
        {"kv heads", [&](GgufFixture &f) { f.set_u32(t + "n_kv_heads", 3); },
         "granite_nar: text n_heads (4) not divisible by n_kv_heads (3)"},
        {"vocabulary", [&](GgufFixture &f) { f.set_u32(t + "vocab_size", 10); },
         "granite_nar: tokenizer vocab (" + std::to_string(fixture().vocab()) + ") != dec_vocab_size (10)"},
        {"bpe classes", [&](GgufFixture &f) { f.set_u32(e + "bpe_output_dim", fixture().vocab() + 2); },
         "granite_nar: bpe_output_dim (" + std::to_string(fixture().vocab() + 2) +
             ") gives draft ids beyond the vocabulary (" + std::to_string(fixture().vocab()) + ")"},
    };
    velora_test::expect_key_refusals<ModelPtr, GraniteNarFixture::Options>(
        cases, "stt.granite_nar.encoder.conv_expansion", [](const GraniteNarFixture::Options &o, ModelPtr &m) {
            // Only the header is loaded, so the refusal has to come from the key checks and not
            // from a tensor whose shape no longer fits the edited key.
            return granite_nar_test::load_fixture(fixture(), o, m, true);
        });
    // C - 1 = max_pos_emb is the widest block the table holds.
    GraniteNarFixture::Options o;
    // 17 - 1 = 16 just equals the table's reach and passes; with the refused 18 above, this pins
    // the limit from both sides.
    o.edit = [&](GgufFixture &f) { f.set_u32(e + "context_size", 17); };
    ModelPtr m;
    EXPECT_EQ(granite_nar_test::load_fixture(fixture(), o, m, true), VELORA_OK);
}

TEST(GraniteNarLoad, TensorCatalogue) {
    struct Case {
        const char *what;
        GraniteNarFixture::Options o;
    };
    GraniteNarFixture::Options missing, shape, type;
    missing.omit_tensors = {"prj.window_positions"};
    // A block of 6 at rate 2 needs 3 queries a window, so a table with 2 does not fit.
    shape.shapes["prj.query"] = {16, 2, 1};
    // The running variance goes into the batch-norm fold and, unlike the two tables further down,
    // is not accepted in half precision.
    type.types["enc.blocks.1.conv_bn.running_var"] = GGML_TYPE_F16;
    for (const auto &o : {missing, shape, type}) {
        ModelPtr m;
        EXPECT_EQ(granite_nar_test::load_fixture(fixture(), o, m), VELORA_ERR_GGUF_LOAD);
    }
    // Query and window-position tables may be stored in half precision.
    GraniteNarFixture::Options half;
    half.types["prj.query"] = GGML_TYPE_F16;
    half.types["prj.window_positions"] = GGML_TYPE_BF16;
    ModelPtr m;
    EXPECT_EQ(granite_nar_test::load_fixture(fixture(), half, m), VELORA_OK);
}

TEST(GraniteNarLoad, WithoutBpeHeadEveryClipIsEmpty) {
    GraniteNarProfile p = GraniteNarProfile::compact();
    p.bpe_head = false;
    // The shared fixture has a head, so this test builds its own from a profile without one.
    const GraniteNarFixture fx(p);
    ModelPtr m;
    // The file is still scripted for "Hello", so an empty text is the effect of the absent head,
    // not of the script.
    ASSERT_EQ(granite_nar_test::load_fixture(fx, fx.scripted_hello(), m), VELORA_OK);
    EXPECT_EQ(m->hparams.bpe_output_dim, 0);
    EXPECT_EQ(m->weights.bpe_w, nullptr);
    granite_nar_test::SessionPtr s = granite_nar_test::session(*m);
    const std::vector<float> pcm = granite_nar_test::clip(24000);
    const velora_run_params rp = granite_nar_test::params();
    ASSERT_EQ(gn::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &rp), VELORA_OK);
    // No head means no draft, and that counts as a valid result: status OK, empty text and one
    // segment over the whole clip, 24000 samples / 16 kHz = 1500 ms.
    EXPECT_EQ(s->result.full_text, "");
    EXPECT_TRUE(s->result.result_valid);
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].t0_ms, 0);
    EXPECT_EQ(s->result.segments[0].t1_ms, 1500);
}

TEST(GraniteNarLoad, SessionOfTheFamilyOnly) {
    ModelPtr m = granite_nar_test::hello();
    ASSERT_NE(m, nullptr);
    granite_nar_test::SessionPtr s = granite_nar_test::session(*m, 300);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_ctx, 300);
    EXPECT_EQ(s->n_threads, 1);
    // init_context takes a pointer to the base model, so it has to recognise a model that is not
    // of this family and refuse it. The output pointer starts null and must stay so, leaving the
    // caller nothing to free.
    velora_model foreign;
    velora_session *out = nullptr;
    velora_session_params sp;
    velora_session_params_init(&sp);
    EXPECT_EQ(gn::init_context(&foreign, &sp, &out), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

} // namespace
