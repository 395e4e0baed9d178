// The canary graph builders called directly on the CPU: the reusable step graph gives the logits of
// the per-token decoder graph step by step, the decoder graph's inputs and taps, and the builders'
// refusals with their lines.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/canary/graphs.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/reference_case.h"

namespace {

using velora::canary::CanaryKvCache;
using velora_test::CanaryFixture;
using velora_test::CanaryProfile;
using velora_test::LogCapture;
using velora_test::set_i32;

// Finds the tensor by the name the decoder builders give it, so one helper reads both the
// per-token and the reusable graph. The graph must have been computed first, or the values mean
// nothing.
std::vector<float> logits(ggml_cgraph *g) { return canary_test::get_f32(ggml_graph_get_tensor(g, "dec.logits_raw")); }

// A seeded (not scripted) model, its cache holding the cross rows of a fixed encoder output.
struct Decoder {
    // Two instances made from the same model start with the same cross rows, because the encoder
    // output below depends only on D and T. That leaves the decoding route as the only difference
    // between them.
    explicit Decoder(const velora::canary::CanaryModel &m, int n_ctx) : m(m), compute(m) {
        const int D = m.hparams.dec_d_model, L = m.hparams.dec_n_layers;
        ok = velora::decode::kv_cache_init(kv, m.plan.primary, n_ctx, T, D, L, GGML_TYPE_F32, "canary");
        std::vector<float> enc(static_cast<size_t>(D * T));
        for (size_t i = 0; i < enc.size(); ++i)
            enc[i] = std::sin(0.37f * static_cast<float>(i));
        // Projects the made-up encoder output into the cache's cross rows. This has to run before
        // the first decoder step, since the steps read those rows and get no encoder output of
        // their own.
        auto cross = velora::canary::build_cross_kv_graph(compute.context(), m.weights, m.hparams, kv, T);
        // If the cache could not be set up, the && skips the run and ok stays false. The upload
        // sits in the callback because ggml_backend_tensor_set needs a tensor that already has a
        // backend buffer.
        ok = ok && compute.run(cross.graph, [&] {
            ggml_backend_tensor_set(cross.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
        });
    }
    // Feeds `token` at position p through a fresh one-token graph; its raw logits (the graph's output
    // is their log-softmax).
    std::vector<float> fresh(int32_t token, int32_t p) {
        // The token at p attends to the self-attention rows that earlier calls left in kv, so
        // callers must go through p = 0, 1, 2 and so on without gaps.
        auto g =
            velora::canary::build_decoder_graph_kv(compute.context(), m.weights, m.hparams, kv, 1, p, T, false, true);
        EXPECT_EQ(g.causal_mask, nullptr); // one token needs no mask
        EXPECT_TRUE(compute.run(g.graph, [&] {
            set_i32(g.token_ids, {token});
            set_i32(g.pos_ids, {p});
        }));
        return logits(g.graph);
    }
    // Held by reference, so the model must outlive the Decoder.
    const velora::canary::CanaryModel &m;
    canary_test::Compute compute;
    CanaryKvCache kv;
    static constexpr int T = 7;
    // True only once both the cache setup and the cross run succeeded; tests check it before they
    // decode.
    bool ok = false;
};

TEST(CanaryGraphs, ReusableStepGraphEqualsPerTokenGraph) {
    const CanaryFixture fx(CanaryProfile::compact(), 11);
    canary_test::ModelPtr m;
    ASSERT_EQ(canary_test::load_fixture(fx, CanaryFixture::Options{}, m), VELORA_OK);
    // Each decoder has its own cache and its own compute context, so neither route can read rows
    // the other wrote, and building the per-token graphs leaves the reusable graph alone.
    Decoder fresh(*m, 32), reused(*m, 32);
    ASSERT_TRUE(fresh.ok && reused.ok);
    // Less than the cache's 32 positions and more than the 6 tokens fed, so the graph sees only
    // part of the cache and still has room for each step.
    const int n_kv = 16;
    // Built once before the loop; the steps then change only its four inputs.
    auto step = velora::canary::build_step_graph(reused.compute.context(), m->weights, m->hparams, reused.kv, n_kv,
                                                 Decoder::T, true);
    ASSERT_NE(step.graph, nullptr);
    ASSERT_NE(ggml_graph_get_tensor(step.graph, "dec.logits_raw"), nullptr);
    // Starts with each row hidden. After p = 2 the mask holds 0, 0, 0 and then thirteen times
    // -inf, so rows not written yet cannot influence the softmax.
    std::vector<ggml_fp16_t> mask(n_kv, ggml_fp32_to_fp16(-INFINITY));
    const std::vector<int32_t> tokens = {3, 5, 40, 41, 1, 7};
    for (int p = 0; p < static_cast<int>(tokens.size()); ++p) {
        SCOPED_TRACE(p);
        const std::vector<float> want = fresh.fresh(tokens[size_t(p)], p);
        // Row p is opened before the run, because a token also attends to itself. Rows opened
        // earlier stay open.
        mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
        // Must stay 64 bits wide: the upload below copies sizeof row bytes into kv_idx.
        const int64_t row = p;
        ASSERT_TRUE(reused.compute.run(step.graph, [&] {
            set_i32(step.token_id, {tokens[size_t(p)]});
            set_i32(step.pos_id, {p});
            ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        }));
        EXPECT_LT(velora_test::max_scaled_error(logits(step.graph), want), 2e-3); // F16 mask, F32 cache
    }
}

TEST(CanaryGraphs, DecoderInputsAndSublayerTaps) {
    CanaryProfile p = CanaryProfile::compact();
    // With five layers the taps 0, 5 / 2 = 2 and 4 are distinct and layers 1 and 3 remain
    // untapped. The compact profile's two layers would give 0, 1 and 1, with no untapped layer to
    // check.
    p.dec_layers = 5;
    const CanaryFixture fx(p);
    canary_test::ModelPtr m;
    ASSERT_EQ(canary_test::load_fixture(fx, CanaryFixture::Options{}, m), VELORA_OK);
    CanaryKvCache kv;
    // The 16 and 5 repeat the profile's decoder width and layer count, and 13 must equal the
    // encoder length given to the builder. The graph is only built here, never run, so the cache
    // needs no contents.
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 32, 13, 16, 5, GGML_TYPE_F32, "canary"));
    canary_test::Compute compute(*m);
    auto ten =
        velora::canary::build_decoder_graph_kv(compute.context(), m->weights, m->hparams, kv, 10, 0, 13, false, true);
    ASSERT_NE(ten.graph, nullptr);
    // Ten tokens in one pass must not see later ones, so here the mask exists, unlike in a
    // one-token graph.
    ASSERT_NE(ten.causal_mask, nullptr);
    EXPECT_EQ(ten.causal_mask->ne[0], 10);
    EXPECT_EQ(ten.argmax, nullptr);
    EXPECT_EQ(ten.output->ne[0], m->hparams.vocab_size);
    // Layers 0, L / 2 and L - 1 are tapped.
    for (int l = 0; l < 5; ++l) {
        const bool tapped = l == 0 || l == 2 || l == 4;
        // Compares presence with the expectation in both directions, so a tap too many fails just
        // as a missing one does.
        EXPECT_EQ(ten.self_attn_outputs[size_t(l)] != nullptr, tapped) << l;
        EXPECT_EQ(ten.cross_attn_outputs[size_t(l)] != nullptr, tapped) << l;
        EXPECT_EQ(ten.ffn_outputs[size_t(l)] != nullptr, tapped) << l;
    }
    EXPECT_NE(ggml_graph_get_tensor(ten.graph, "dec.layer.2.cross_attn.out"), nullptr);
}

// Layers 64 and 65 lie beyond the records. The builder must still build them without writing past
// the end of its output arrays.
TEST(CanaryGraphs, DecoderDeeperThanTheRecordedLayersBuilds) {
    CanaryProfile p = CanaryProfile::compact();
    p.dec_layers = 66;
    const CanaryFixture fx(p);
    canary_test::ModelPtr m;
    ASSERT_EQ(canary_test::load_fixture(fx, CanaryFixture::Options{}, m), VELORA_OK);
    CanaryKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 32, 13, 16, 66, GGML_TYPE_F32, "canary"));
    canary_test::Compute compute(*m);
    auto g =
        velora::canary::build_decoder_graph_kv(compute.context(), m->weights, m->hparams, kv, 2, 0, 13, true, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_NE(g.block_outputs[63], nullptr);
    EXPECT_NE(g.self_attn_outputs[33], nullptr); // L / 2; the last layer is past the records
}

TEST(CanaryGraphs, RefusalsWithTheirLines) {
    velora::canary::CanaryModel &m = canary_test::scripted_model();
    CanaryKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m.plan.primary, 32, 13, 16, 2, GGML_TYPE_F32, "canary"));
    canary_test::Compute compute(m);
    ggml_context *ctx = compute.context();
    // Collects the lines of all the refusals below, so each expectation looks for text that
    // belongs to its own call.
    LogCapture log;
    // The cache's full context of 32 is still accepted; 33 is the first size refused.
    EXPECT_NE(velora::canary::build_step_graph(ctx, m.weights, m.hparams, kv, 32, 13, true).graph, nullptr);
    EXPECT_EQ(velora::canary::build_step_graph(ctx, m.weights, m.hparams, kv, 33, 13, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary step: max_n_kv=33 exceeds kv_cache.n_ctx=32"));
    EXPECT_EQ(velora::canary::build_step_graph(ctx, m.weights, m.hparams, kv, 0, 13, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary step: invalid arg (max_n_kv=0, T_enc=13)"));
    EXPECT_EQ(velora::canary::build_decoder_graph_kv(ctx, m.weights, m.hparams, kv, 0, 0, 13, true, true).graph,
              nullptr);
    EXPECT_TRUE(log.contains("canary decoder_kv: invalid arg"));
    EXPECT_EQ(velora::canary::build_cross_kv_graph(ctx, m.weights, m.hparams, kv, 0).graph, nullptr);
    EXPECT_TRUE(log.contains("canary cross_kv: invalid arg"));
    // The sizes here are acceptable, 16 of 32 positions and a batch of 2, so the false in the last
    // argument is what causes the refusal.
    CanaryKvCache batched;
    ASSERT_TRUE(
        velora::decode::kv_cache_init_batched(batched, m.plan.primary, 32, 13, 16, 2, 2, GGML_TYPE_F16, "canary"));
    EXPECT_EQ(velora::canary::build_step_graph_batched(ctx, m.weights, m.hparams, batched, 16, 13, 2, false).graph,
              nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary step(batched): requires flash path"));
    EXPECT_EQ(velora::canary::build_encoder_graph(ctx, m.weights, m.hparams, 0, GGML_TYPE_F32, true, "CPU").graph,
              nullptr);
    EXPECT_TRUE(log.contains("canary encoder: invalid arg"));
    // A copy, because the scripted model is shared with other tests. The 100 frames pass the
    // argument check, so the refusal comes from the geometry.
    velora::canary::CanaryHParams other = m.hparams;
    other.enc.frontend.num_mels = 80;
    EXPECT_EQ(velora::canary::build_encoder_graph(ctx, m.weights, other, 100, GGML_TYPE_F32, true, "CPU").graph,
              nullptr);
    EXPECT_TRUE(log.contains("canary encoder: unsupported geometry subsampling_factor=8 num_mels=80"));
}

} // namespace
