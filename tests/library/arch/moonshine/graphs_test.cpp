// The moonshine graphs against a double-precision host model of the same arithmetic (stem, GroupNorm,
// partial rotary attention, padded heads, the gated feed-forward's value/gate order), and the
// reusable step graph against the per-token graph, builders called directly on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using moonshine_test::HostModel;
using moonshine_test::ModelPtr;
using velora::moonshine::MoonshineModel;
using velora_test::MoonshineFixture;
using velora_test::MoonshineProfile;

constexpr double k_tol = 2e-4; // F32 graphs against double; unit-scale values, 3e-5 seen

// What one encoder pass gives back. When the builder refuses the input or the compute fails, out
// is empty and t_enc stays 0, so a caller comparing the frame count notices the failure.
struct Encoded {
    std::vector<float> out;
    int t_enc = 0;
};

// Builds the encoder graph for exactly this audio length, fills the samples and the positions 0 to
// T_enc - 1 from the callback given to run, and reads the output back as floats. The flash flag
// picks the attention route, so the same audio can be put through both.
Encoded encode(moonshine_test::Compute &c, const MoonshineModel &m, const std::vector<float> &audio, bool flash) {
    auto g = velora::moonshine::build_encoder_graph(c.context(), m.weights, m.hparams, static_cast<int>(audio.size()),
                                                    flash);
    Encoded e;
    if (g.graph == nullptr) return e;
    std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
    for (int i = 0; i < g.T_enc; ++i)
        pos[static_cast<size_t>(i)] = i;
    if (!c.run(g.graph, [&] {
            moonshine_test::set_f32(g.audio_in, audio);
            moonshine_test::set_i32(g.pos_ids, pos);
        }))
        return e;
    e.out = moonshine_test::get_f32(g.output);
    e.t_enc = g.T_enc;
    return e;
}

// Each stage yields (L - K) / stride + 1 frames, rounded down. 895 samples give 13, then 3, then 1
// frame, the shortest accepted clip; 894 give 12, then 2, which is less than the last kernel of 3.
// 16000 samples give 249, 81 and 40.
TEST(MoonshineEncoderGraph, StemFrameCountsAndTooShortInput) {
    // Kernels 127, 7, 3 and strides 64, 3, 2.
    ModelPtr m;
    // Header-only loading is enough here: the frame counts come from the hyperparameters, and the
    // one graph build in this test has to be refused.
    ASSERT_EQ(moonshine_test::load_fixture(MoonshineFixture(MoonshineProfile::compact()), {}, m, true), VELORA_OK);
    struct Case {
        int samples;
        int t_enc;
    };
    for (const Case &k : {Case{895, 1}, Case{16000, 40}, Case{1279, 2}, Case{32000, 82}}) {
        SCOPED_TRACE(k.samples);
        EXPECT_EQ(velora::moonshine::encoder_frames(m->hparams, k.samples), k.t_enc);
    }
    EXPECT_EQ(velora::moonshine::encoder_frames(m->hparams, 894), 0);
    // A context of 1 MiB with no_alloc set holds tensor descriptions but no tensor data.
    ggml_init_params ip = {1u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    velora_test::LogCapture log;
    auto g = velora::moonshine::build_encoder_graph(ctx, m->weights, m->hparams, 894, true);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "moonshine encoder: input too short (n_samples=894 produces T_enc<=0)"));
    ggml_free(ctx);
}

class MoonshineHostReference : public ::testing::TestWithParam<int> {};

// Parameter: the head-width padding multiple (0: none; 12 pads head width 16 to 24).
TEST_P(MoonshineHostReference, EncoderAndTeacherForcedLogitsMatchDoublePrecision) {
    MoonshineProfile p = MoonshineProfile::compact();
    p.pad_head_multiple = GetParam();
    const MoonshineFixture fx(p);
    ModelPtr m;
    ASSERT_EQ(moonshine_test::load_fixture(fx, {}, m), VELORA_OK);
    EXPECT_EQ(velora::moonshine::head_geometry(32, 2, p.pad_head_multiple, 0.9f).padded,
              p.pad_head_multiple == 12 ? 24 : 16);
    const HostModel host(fx);
    const std::vector<float> audio = moonshine_test::clip(8000);
    // The host model works the frame count out for itself: 8000 samples pass through 124 and 40
    // frames to 19. Graph and host must agree on it before their values can be compared.
    int t_enc = 0;
    const std::vector<double> want_enc = host.encode(audio, t_enc);
    ASSERT_EQ(t_enc, 19);

    moonshine_test::Compute c(*m);
    // Both attention routes are held to the same host result, so a difference between them shows
    // up as a failure of one named trace.
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        const Encoded e = encode(c, *m, audio, flash);
        ASSERT_EQ(e.t_enc, t_enc);
        EXPECT_LT(moonshine_test::max_abs_diff(e.out, want_enc), k_tol);
    }

    // Teacher-forced decoding of four tokens in one decoder graph over the cache.
    const std::vector<int32_t> tokens = {MoonshineFixture::k_bos, 7, 12, 30};
    const std::vector<double> want = host.decode(tokens, want_enc, t_enc);
    // The decoder gets the host model's encoder output, narrowed to float, and not the graph's. An
    // encoder error therefore cannot leak into the decoder comparison.
    const std::vector<float> enc(want_enc.begin(), want_enc.end());
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        // Each route starts from its own cache of 64 positions, t_enc encoder frames, width 32 and
        // two layers, so nothing written by the plain route is left for the flash one.
        velora::decode::EncDecKvCache kv;
        ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 64, t_enc, 32, 2, GGML_TYPE_F32, "moonshine"));
        auto cross = velora::moonshine::build_cross_kv_graph(c.context(), m->weights, m->hparams, kv, t_enc);
        ASSERT_NE(cross.graph, nullptr);
        // The cross projection has to run before the decoder graph, which reads the encoder's keys
        // and values from the cache and never sees the encoder output itself.
        ASSERT_TRUE(c.run(cross.graph, [&] { moonshine_test::set_f32(cross.encoder_out, enc); }));
        const int n = static_cast<int>(tokens.size());
        auto g = velora::moonshine::build_decoder_graph_kv(c.context(), m->weights, m->hparams, kv, n, 0, t_enc, true,
                                                           flash);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_NE(g.causal_mask, nullptr);
        // An additive mask of n by n: minus infinity hides a key, zero lets it through. Row i
        // opens columns 0 to i, so with four tokens row 1 reads 0, 0, -inf, -inf.
        std::vector<float> mask(static_cast<size_t>(n * n), -INFINITY);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j)
                mask[static_cast<size_t>(i * n + j)] = 0.0f;
        std::vector<int32_t> pos = {0, 1, 2, 3};
        ASSERT_TRUE(c.run(g.graph, [&] {
            moonshine_test::set_i32(g.token_ids, tokens);
            moonshine_test::set_i32(g.pos_ids, pos);
            moonshine_test::set_f32(g.causal_mask, mask);
        }));
        // The host returns logits for all four tokens and a size mismatch counts as an infinite
        // difference, so the graph must output every row and not just the last.
        EXPECT_LT(moonshine_test::max_abs_diff(moonshine_test::get_f32(g.output), want), k_tol);
    }
}

INSTANTIATE_TEST_SUITE_P(HeadPadding, MoonshineHostReference, ::testing::Values(0, 12));

TEST(MoonshineHostReference, GateHalfIsTheSecondHalfOfFc1) {
    // Swapping the value and gate halves of fc1 changes the logits; the graph follows the host
    // model's order (value first) and not the swapped one.
    const MoonshineFixture fx(MoonshineProfile::compact());
    // Only the host model receives the swapped values; the graph runs on the file with the
    // original ones.
    MoonshineFixture::Options swapped;
    for (int l = 0; l < 2; ++l) {
        const std::string w = "dec.blocks." + std::to_string(l) + ".ffn.fc1.weight";
        const std::string b = "dec.blocks." + std::to_string(l) + ".ffn.fc1.bias";
        for (const std::string &name : {w, b}) {
            std::vector<float> v = fx.values(name);
            // fc1 is stored output row by output row, so the middle of the flat weight data is
            // also the border between the two halves of its outputs. Rotating by half swaps the
            // halves, and the same step does it for the bias.
            const size_t half = v.size() / 2;
            std::rotate(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(half), v.end());
            swapped.values[name] = v;
        }
    }
    ModelPtr m;
    ASSERT_EQ(moonshine_test::load_fixture(fx, {}, m), VELORA_OK);
    const HostModel straight(fx), flipped(fx, swapped);
    // Three encoder frames of width 32, all 0.25: the same 96 values the cross graph is given
    // below.
    const std::vector<double> enc(static_cast<size_t>(32 * 3), 0.25);
    const std::vector<double> a = straight.decode({1}, enc, 3), b = flipped.decode({1}, enc, 3);
    double gap = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        gap = std::max(gap, std::fabs(a[i] - b[i]));
    // This guards the final check. The two orders must differ by more than 1e-2, fifty times
    // k_tol, or a graph with the halves swapped could pass too.
    ASSERT_GT(gap, 1e-2);

    moonshine_test::Compute c(*m);
    velora::decode::EncDecKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 64, 3, 32, 2, GGML_TYPE_F32, "moonshine"));
    auto cross = velora::moonshine::build_cross_kv_graph(c.context(), m->weights, m->hparams, kv, 3);
    ASSERT_TRUE(c.run(cross.graph, [&] { moonshine_test::set_f32(cross.encoder_out, std::vector<float>(96, 0.25f)); }));
    auto g = velora::moonshine::build_decoder_graph_kv(c.context(), m->weights, m->hparams, kv, 1, 0, 3, true, false);
    EXPECT_EQ(g.causal_mask, nullptr); // one token: no causal mask
    ASSERT_TRUE(c.run(g.graph, [&] {
        moonshine_test::set_i32(g.token_ids, {1});
        moonshine_test::set_i32(g.pos_ids, {0});
    }));
    EXPECT_LT(moonshine_test::max_abs_diff(moonshine_test::get_f32(g.output), a), k_tol);
}

TEST(MoonshineHeadGeometry, PaddingAndRotaryDimensions) {
    struct Case {
        int d, heads, multiple;
        float factor;
        int head_dim, padded, rotary;
    };
    // The width per head is d / heads, raised to the next multiple if one is set: 36 becomes 40
    // for 8. The rotary part is taken from the unpadded width, truncated and made even: 8 * 0.9 =
    // 7.2 gives 7, then 6. In the last case 16 * 0.5 = 8 shows that the padded 24 plays no part.
    for (const Case &k :
         {Case{288, 8, 8, 0.9f, 36, 40, 32}, Case{288, 8, 0, 0.9f, 36, 36, 32}, Case{32, 2, 0, 1.0f, 16, 16, 16},
          Case{32, 4, 0, 0.9f, 8, 8, 6}, Case{32, 2, 12, 0.5f, 16, 24, 8}}) {
        const auto g = velora::moonshine::head_geometry(k.d, k.heads, k.multiple, k.factor);
        EXPECT_EQ(g.head_dim, k.head_dim);
        EXPECT_EQ(g.padded, k.padded);
        EXPECT_EQ(g.rotary, k.rotary);
    }
}

// Decodes the same audio greedily by two routes and compares the chosen tokens. Route 0 builds a
// new graph for every position; route 1 builds one graph as wide as the cache and only changes its
// inputs. Neither stops at an end token, so both always take 12 steps.
TEST(MoonshineStepGraph, FixedStepGraphEqualsPerTokenGraph) {
    const MoonshineFixture fx(MoonshineProfile::compact());
    ModelPtr m;
    ASSERT_EQ(moonshine_test::load_fixture(fx, {}, m), VELORA_OK);
    moonshine_test::Compute c(*m);
    const Encoded e = encode(c, *m, moonshine_test::clip(16000), true);
    ASSERT_EQ(e.t_enc, 40);
    const int steps = 12;
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        std::vector<int32_t> chosen[2];
        for (int route = 0; route < 2; ++route) {
            // Each route fills a cache of its own, including the cross part. With a shared one,
            // route 1 could read self-attention rows left by route 0 and hide a failure to write
            // its own.
            velora::decode::EncDecKvCache kv;
            ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 64, e.t_enc, 32, 2, type, "moonshine"));
            auto cross = velora::moonshine::build_cross_kv_graph(c.context(), m->weights, m->hparams, kv, e.t_enc);
            ASSERT_TRUE(c.run(cross.graph, [&] { moonshine_test::set_f32(cross.encoder_out, e.out); }));
            int32_t token = MoonshineFixture::k_bos;
            if (route == 0) {
                for (int p = 0; p < steps; ++p) {
                    // The position p is a build argument here, so the graph cannot be reused for
                    // the next token.
                    auto g = velora::moonshine::build_decoder_graph_kv(c.context(), m->weights, m->hparams, kv, 1, p,
                                                                       e.t_enc, true, true);
                    ASSERT_NE(g.argmax, nullptr);
                    ASSERT_TRUE(c.run(g.graph, [&] {
                        moonshine_test::set_i32(g.token_ids, {token});
                        moonshine_test::set_i32(g.pos_ids, {p});
                    }));
                    // The chosen token is both recorded and fed to the next step, so one wrong
                    // choice can change everything after it.
                    ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
                    chosen[route].push_back(token);
                }
            } else {
                auto g =
                    velora::moonshine::build_step_graph(c.context(), m->weights, m->hparams, kv, 64, e.t_enc, true);
                ASSERT_NE(g.graph, nullptr);
                // The fixed graph attends over all 64 cache slots, so the mask must hide those not
                // written yet. It is kept in half precision, and its byte count below follows from
                // that type.
                std::vector<ggml_fp16_t> mask(64, ggml_fp32_to_fp16(-INFINITY));
                bool first = true;
                for (int p = 0; p < steps; ++p) {
                    // Slots are opened one per step and stay open: at step p the query sees slots
                    // 0 to p, its own included.
                    mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
                    // The cache row this step writes, passed as a 64-bit integer. It must match
                    // the slot just opened in the mask.
                    const int64_t row = p;
                    auto fill = [&] {
                        moonshine_test::set_i32(g.token_id, {token});
                        moonshine_test::set_i32(g.pos_id, {p});
                        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
                        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
                    };
                    // Only the first step goes through run. Later steps write all four inputs
                    // again and compute the same graph, which is the reuse under test.
                    if (first) {
                        ASSERT_TRUE(c.run(g.graph, fill));
                        first = false;
                    } else {
                        fill();
                        ASSERT_TRUE(c.compute(g.graph));
                    }
                    ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
                    chosen[route].push_back(token);
                }
            }
        }
        EXPECT_EQ(chosen[0], chosen[1]);
    }
}

TEST(MoonshineGraphs, BuildersRefuseWithTheirMessages) {
    const MoonshineFixture fx(MoonshineProfile::compact());
    ModelPtr m;
    ASSERT_EQ(moonshine_test::load_fixture(fx, {}, m), VELORA_OK);
    // The cache sets the limits the refusals below are measured against: 64 positions and 10
    // encoder frames.
    velora::decode::EncDecKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 64, 10, 32, 2, GGML_TYPE_F32, "moonshine"));
    ggml_init_params ip = {8u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    velora_test::LogCapture log;
    using namespace velora::moonshine;
    // Two tokens after 63 cached ones need 65 positions, one more than the cache has.
    EXPECT_EQ(build_decoder_graph_kv(ctx, m->weights, m->hparams, kv, 2, 63, 10, true, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "moonshine decoder_kv: n_kv=65 exceeds n_ctx=64"));
    EXPECT_EQ(build_step_graph(ctx, m->weights, m->hparams, kv, 128, 10, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "moonshine step: max_n_kv=128 exceeds kv_cache.n_ctx=64"));
    EXPECT_EQ(build_step_graph(ctx, m->weights, m->hparams, kv, 0, 10, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=0, T_enc=10)"));
    EXPECT_EQ(build_cross_kv_graph(ctx, m->weights, m->hparams, kv, 0).graph, nullptr);
    EXPECT_TRUE(log.contains("moonshine cross_kv: invalid arg"));
    // The width and frame count are ones the cache can hold; it is the final false, no flash
    // attention, that brings the refusal.
    EXPECT_EQ(build_step_graph_batched(ctx, m->weights, m->hparams, kv, 64, 10, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "moonshine step(batched): requires flash path"));
    ggml_free(ctx);
}

} // namespace
