// cohere_v2 model loading: the header (variant, invariants, the vocabulary against the decoder),
// the front end's tables, the weight preparation lines (promotion, the depthwise choice, the packs)
// and the session's context from old parameter records.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "arch.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using namespace cohere_v2_test;
using velora::cohere_v2::CohereV2Model;
using velora_test::LogCapture;

// Both statuses start as an error, so a stage that was never reached cannot pass for a success.
struct Loaded {
    velora_status header = VELORA_ERR_INVALID_ARGUMENT, weights = VELORA_ERR_INVALID_ARGUMENT;
    std::unique_ptr<CohereV2Model> model;
};

// Does the same steps as the harness's load_model but keeps the status of each stage, so a test
// can tell a refused header from refused weights.
Loaded load(const std::string &path) {
    Loaded l;
    velora::Loader loader;
    if (loader.open(path.c_str()) != VELORA_OK) return l;
    velora_model *out = nullptr;
    l.header = velora::cohere_v2::load_header(loader, nullptr, &out);
    if (l.header != VELORA_OK) return l;
    // The result owns the model from here on; out stays usable for the weight call below, and the
    // model is freed even if that call fails.
    l.model.reset(static_cast<CohereV2Model *>(out));
    velora_model_load_params p;
    velora_model_load_params_init(&p);
    p.backend = VELORA_BACKEND_CPU;
    l.weights = velora::cohere_v2::load_weights(loader, &p, out);
    return l;
}

std::string fixture(CohereV2Profile p, const CohereV2Fixture::Options &o = {}) { return write(CohereV2Fixture(p), o); }

TEST(CohereV2Load, HeaderAndWeights) {
    LogCapture log;
    Loaded l = load(scripted_path());
    ASSERT_EQ(l.header, VELORA_OK);
    ASSERT_EQ(l.weights, VELORA_OK);
    const CohereV2Model &m = *l.model;
    EXPECT_EQ(m.variant, "cohere-v2-fixture");
    EXPECT_EQ(m.caps.timestamp_kind, VELORA_TIMESTAMPS_WORD);
    // The tokenizer and the decoder must agree on the vocabulary size; HeaderRefusals covers a
    // mismatch.
    EXPECT_EQ(m.text.n_tokens(), static_cast<size_t>(m.hparams.decoder_vocab_size));
    EXPECT_EQ(m.tokenizer(), nullptr);
    EXPECT_TRUE(m.mel.has_value());
    // Block 1 is the last of the fixture's two encoder blocks, so the folding of the batch norms
    // has to go beyond the first.
    EXPECT_NE(m.weights.enc_blocks[1].bn_scale, nullptr);
    EXPECT_TRUE(
        log.has(VELORA_LOG_INFO,
                "cohere_v2: reference-dtype weights: pre-encode depthwise convs keep the im2col form on the CPU"));
    EXPECT_FALSE(log.contains("promoted"));
}

TEST(CohereV2Load, HeaderRefusals) {
    struct Case {
        const char *what;
        CohereV2Fixture::Options o;
        const char *line;
    };
    CohereV2Fixture::Options extra_token, short_bank;
    // The tokenizer keeps its 41 tokens while the decoder claims 40.
    extra_token.edit = [](velora_test::GgufFixture &f) { f.set_u32("stt.cohere_v2.decoder.vocab_size", 40); };
    // One mel band short of the 16 the metadata declares, so the tensor exists but its size is
    // wrong.
    short_bank.shapes["frontend.mel_filterbank"] = {257, 15};
    const Case cases[] = {
        {"one token more than the vocabulary", extra_token,
         "cohere_v2: tokenizer has 41 tokens, decoder vocab_size 40"},
        {"filter bank of the wrong size", short_bank,
         "cohere_v2: frontend.mel_filterbank / frontend.window missing or malformed"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        Loaded l = load(fixture(CohereV2Profile::compact(), c.o));
        // The two faults may be found at different stages, so a load error from either one counts;
        // the log line tells which check refused the file.
        EXPECT_TRUE(l.header == VELORA_ERR_GGUF_LOAD || l.weights == VELORA_ERR_GGUF_LOAD) << c.what;
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.what;
    }
}

TEST(CohereV2Load, LayerCountBeyondTheFileIsRefusedBeforeBinding) {
    // A layer count read from the file sizes the per-layer records: one the tensors cannot back is
    // refused before any record is made.
    CohereV2Fixture::Options o;
    o.edit = [](velora_test::GgufFixture &f) { f.set_u32("stt.cohere_v2.decoder.n_layers", 100000000); };
    LogCapture log;
    Loaded l = load(fixture(CohereV2Profile::compact(), o));
    // The metadata alone gives no reason to refuse the count, so the header passes and the refusal
    // has to come from the weight stage.
    ASSERT_EQ(l.header, VELORA_OK);
    EXPECT_EQ(l.weights, VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("cohere_v2: stt.cohere_v2.decoder.n_layers=100000000 needs"));
}

TEST(CohereV2Load, EmptyVariantNamesTheFamilyModel) {
    CohereV2Profile p = CohereV2Profile::compact();
    p.variant = "";
    Loaded l = load(fixture(p));
    // The name is settled with the header, so the weight status does not matter here.
    ASSERT_EQ(l.header, VELORA_OK);
    EXPECT_EQ(l.model->variant, "cohere-transcribe-2.0");
}

// Half-precision matrices come out as F32 after loading on the CPU. One encoder matrix and the
// decoder embedding are checked, so promotion has to cover both halves of the model.
TEST(CohereV2Load, HalfWeightsArePromotedOnTheCpu) {
    CohereV2Profile p = CohereV2Profile::compact();
    p.matrix_type = GGML_TYPE_F16;
    LogCapture log;
    Loaded l = load(fixture(p));
    ASSERT_EQ(l.weights, VELORA_OK);
    EXPECT_TRUE(log.contains("BF16/F16 weights ("));
    EXPECT_EQ(l.model->weights.enc_blocks[0].attn_q->type, GGML_TYPE_F32);
    EXPECT_EQ(l.model->weights.dec_embed->type, GGML_TYPE_F32);
}

TEST(CohereV2Load, QuantizedEncoderTakesTheDirectDepthwiseOp) {
    CohereV2Profile p = CohereV2Profile::compact();
    // Q8_0 stores rows in blocks of 32 values, which the compact width of 16 could not fill.
    p.d_model = 32;
    CohereV2Fixture::Options o;
    // A single quantized tensor is enough to mark the whole model as quantized and to change the
    // depthwise choice.
    o.types["enc.blocks.0.ff1.gate_proj.weight"] = GGML_TYPE_Q8_0;
    LogCapture log;
    Loaded l = load(fixture(p, o));
    ASSERT_EQ(l.weights, VELORA_OK);
    EXPECT_TRUE(l.model->weights_quantized);
    EXPECT_TRUE(log.has(VELORA_LOG_INFO,
                        "cohere_v2: quantized weights: pre-encode depthwise convs use the direct op on the CPU"));
}

// The counts are packs made out of packs possible. Two encoder blocks with two feed-forward
// modules each give 4 gate+up pairs, and two decoder blocks with one each give 2. Dropping the
// biases takes away all the encoder pairs but leaves the decoder at 2/2, as its MLP has no biases
// to begin with. One key of another type costs just its own block's pack, hence 1/2.
TEST(CohereV2Load, PacksOnlyWhatIsAdjacent) {
    struct Case {
        const char *what;
        CohereV2Profile p;
        CohereV2Fixture::Options o;
        const char *line;
    };
    CohereV2Profile no_bias = CohereV2Profile::compact();
    no_bias.biases = false;
    CohereV2Fixture::Options split;
    split.types["enc.blocks.0.attn.linear_k.weight"] = GGML_TYPE_F16; // another type: no q/k/v view
    const Case cases[] = {
        {"all adjacent", CohereV2Profile::compact(), {}, "encoder qkv 2/2, gate+up 4/4; decoder qkv 2/2, gate+up 2/2"},
        {"no feed-forward biases", no_bias, {}, "encoder qkv 2/2, gate+up 0/4; decoder qkv 2/2, gate+up 2/2"},
        {"one key of another type", CohereV2Profile::compact(), split,
         "encoder qkv 1/2, gate+up 4/4; decoder qkv 2/2, gate+up 2/2"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        Loaded l = load(fixture(c.p, c.o));
        ASSERT_EQ(l.weights, VELORA_OK) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what;
    }
}

TEST(CohereV2Load, SessionContextFromOldRecords) {
    Loaded l = load(scripted_path());
    ASSERT_EQ(l.header, VELORA_OK);
    velora_session_params p;
    velora_session_params_init(&p);
    p.n_ctx = 33;
    velora_session *s = nullptr;
    ASSERT_EQ(velora::cohere_v2::init_context(l.model.get(), &p, &s), VELORA_OK);
    EXPECT_EQ(s->n_ctx, 33);
    // The caller owns the session. It is deleted before s is reused, and before the model it was
    // made from goes away at the end of the test.
    delete s;
    // A caller built against a shorter record passes a smaller struct_size. At 16 bytes the record
    // ends before n_ctx, so the 33 still stored there must be ignored and the default of 0 used.
    p.struct_size = 16;
    ASSERT_EQ(velora::cohere_v2::init_context(l.model.get(), &p, &s), VELORA_OK);
    EXPECT_EQ(s->n_ctx, 0);
    delete s;
    // Null parameters are an argument error, not a request for the defaults.
    EXPECT_EQ(velora::cohere_v2::init_context(l.model.get(), nullptr, &s), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace
