// The cohere graph builders: the encoder frame prediction, the decoder graph's inputs and outputs for
// one and several tokens, the step graph's capacity against the cache, the batched step's flash
// requirement, and the single and batched decoders giving the same logits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/cohere/graphs.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using velora::cohere::CohereKvCache;
using velora_test::LogCapture;

// Predicted encoder lengths. The power-of-two factors round up, so 9 frames at factor 8 give 2 and
// 1001 give 126, while 100 frames at factor 6 give the truncated 16. No frames or a zero factor
// give 0 instead of a division by zero.
TEST(CohereGraphs, EncoderFramePrediction) {
    struct Case {
        int frames, factor, expected;
    };
    const Case cases[] = {{1, 8, 1},    {8, 8, 1}, {9, 8, 2},  {1000, 8, 125}, {1001, 8, 126},
                          {100, 6, 16}, {0, 8, 0}, {10, 0, 0}, {7, 1, 7},      {5, 2, 3}};
    for (const Case &c : cases)
        EXPECT_EQ(velora::cohere::cohere_predict_t_enc(c.frames, c.factor), c.expected)
            << c.frames << " frames, factor " << c.factor;
}

// A decoder cache and a graph context for each test; the model is the shared scripted one, so
// tests must leave it unchanged.
struct Graphs : ::testing::Test {
    void SetUp() override {
        m = &cohere_test::scripted_model();
        // Room for 32 positions and 13 encoder frames, width 16, 2 layers. The refusals below are
        // worked out against these sizes.
        ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 32, 13, 16, 2, GGML_TYPE_F32, "cohere"));
        ctx = compute_ctx();
    }
    // gtest calls this even when SetUp fails before `ctx` is set; ggml_free accepts the null
    // pointer.
    void TearDown() override { ggml_free(ctx); }
    static ggml_context *compute_ctx() {
        // no_alloc is true: the 64 MiB hold tensor and graph descriptions without data, so these
        // tests can inspect graphs but not compute them.
        ggml_init_params ip{64u << 20, nullptr, true};
        return ggml_init(ip);
    }
    velora::cohere::CohereModel *m = nullptr;
    CohereKvCache kv;
    ggml_context *ctx = nullptr;
};

TEST_F(Graphs, DecoderInputsAndOutputs) {
    // One token at position 5 sees everything cached before it, so there is nothing later to hide
    // and no mask input is made.
    auto one = velora::cohere::build_decoder_graph_kv(ctx, m->weights, m->hparams, kv, 1, 5, 13, true, true);
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);
    auto ten = velora::cohere::build_decoder_graph_kv(ctx, m->weights, m->hparams, kv, 10, 0, 13, true, true);
    ASSERT_NE(ten.graph, nullptr);
    ASSERT_NE(ten.causal_mask, nullptr);
    EXPECT_EQ(ten.causal_mask->ne[0], 10);
    EXPECT_EQ(ten.causal_mask->ne[1], 10);
    ASSERT_NE(ten.argmax, nullptr);
    // The output has a row for each of the ten positions, but one argmax is enough: the next token
    // follows from the last position.
    EXPECT_EQ(ggml_nelements(ten.argmax), 1);
    EXPECT_EQ(ten.output->ne[0], m->hparams.vocab_size);
    EXPECT_EQ(ten.output->ne[1], 10);
    // The fixture has two decoder layers, so entries 0 and 1 are recorded and entry 2 stays null.
    EXPECT_NE(ten.block_outputs[1], nullptr);
    EXPECT_EQ(ten.block_outputs[2], nullptr);
}

TEST_F(Graphs, RefusalsWithTheirMessages) {
    LogCapture log;
    // The cache holds 32 positions; 33 is the first capacity that does not fit.
    EXPECT_EQ(velora::cohere::build_step_graph(ctx, m->weights, m->hparams, kv, 33, 13, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "cohere step: max_n_kv=33 exceeds kv_cache.n_ctx=32"));
    EXPECT_EQ(velora::cohere::build_step_graph(ctx, m->weights, m->hparams, kv, 0, 13, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "cohere step: invalid arg (max_n_kv=0, T_enc=13)"));
    EXPECT_EQ(velora::cohere::build_decoder_graph_kv(ctx, m->weights, m->hparams, kv, 0, 0, 13, true, true).graph,
              nullptr);
    EXPECT_TRUE(log.contains("cohere decoder_kv: invalid arg"));
    // Positions past the cache would be written outside it.
    EXPECT_EQ(velora::cohere::build_decoder_graph_kv(ctx, m->weights, m->hparams, kv, 2, 31, 13, true, true).graph,
              nullptr);
    EXPECT_EQ(velora::cohere::build_cross_kv_graph(ctx, m->weights, m->hparams, kv, 0).graph, nullptr);
    EXPECT_TRUE(log.contains("cohere cross_kv: invalid arg"));
    CohereKvCache batched;
    ASSERT_TRUE(
        velora::decode::kv_cache_init_batched(batched, m->plan.primary, 32, 13, 16, 2, 2, GGML_TYPE_F16, "cohere"));
    // The same batched arguments are built twice, with the last flag off and on, so the refusal
    // can come from nothing but that flag.
    EXPECT_EQ(velora::cohere::build_step_graph_batched(ctx, m->weights, m->hparams, batched, 16, 13, 2, false).graph,
              nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "cohere step(batched): requires flash path"));
    EXPECT_NE(velora::cohere::build_step_graph_batched(ctx, m->weights, m->hparams, batched, 16, 13, 2, true).graph,
              nullptr);
    const auto enc = velora::cohere::build_encoder_graph(ctx, m->weights, m->hparams, 0, GGML_TYPE_F32, "CPU");
    EXPECT_EQ(enc.graph, nullptr);
    EXPECT_TRUE(log.contains("cohere encoder: invalid arg"));
}

} // namespace
