// The cohere_v2 encoder graph: frame counts and stage masks for padded inputs, the attention and
// convolution masks, packed views equal to the separate weights, both formulations of the stem and
// the boundary head, a model without the optional biases, and the graph without heads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/cohere_v2/encoder_graph.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/tensor_io.h"

namespace {

using namespace cohere_v2_test;
using velora::cohere_v2::EncoderConfig;
using velora::cohere_v2::EncoderGraph;

struct Outputs {
    std::vector<float> out, ctc, boundary;
};

Outputs encode(const Bound &b, const EncoderConfig &cfg, const std::vector<float> &mel) {
    Compute c(b);
    EncoderGraph g = velora::cohere_v2::build_encoder_graph(c.context(), b.w, b.hp, cfg);
    Outputs o;
    const bool ok = c.run(g.graph, [&] {
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
        velora::cohere_v2::fill_encoder_inputs(g, b.hp);
    });
    EXPECT_TRUE(ok);
    if (!ok) return o;
    auto get = velora_test::get_f32;
    o.out = get(g.out);
    if (g.ctc_logits != nullptr) o.ctc = get(g.ctc_logits);
    if (g.boundary_logits != nullptr) o.boundary = get(g.boundary_logits);
    return o;
}

EncoderConfig config(int frames, int valid, bool heads) {
    EncoderConfig cfg;
    cfg.n_mel_frames = frames;
    cfg.n_valid_mel_frames = valid;
    cfg.with_heads = heads;
    return cfg;
}

bool finite(const std::vector<float> &v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return !v.empty();
}

TEST(CohereV2Encoder, StageCountsAndMasks) {
    auto b = bind_weights(scripted_path(), false);
    ASSERT_NE(b, nullptr);
    struct Case {
        int frames, valid;
        std::vector<bool> masks; // which of the six stage masks exist
        std::vector<int> counts; // valid lengths of entries 0 .. 5
        int te, tev;
        bool attn_mask;
    };
    const Case cases[] = {
        {101, 100, {true, true, true, false, false, false}, {50, 25, 25, 13, 13, 0}, 13, 13, false},
        {100, 99, {false, false, false, false, false, false}, {50, 25, 25, 13, 13, 0}, 13, 13, false},
        // Padding that reaches the encoder frames: 64 frames hold 17 valid ones.
        {64, 17, {true, true, true, true, true, false}, {9, 5, 5, 3, 3, 0}, 8, 3, true},
    };
    for (const Case &c : cases) {
        ggml_init_params ip{64u << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        EncoderGraph g = velora::cohere_v2::build_encoder_graph(ctx, b->w, b->hp, config(c.frames, c.valid, true));
        ASSERT_EQ(g.sub_masks.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(g.sub_masks[i] != nullptr, c.masks[i]) << c.frames << " mask " << i;
            EXPECT_EQ(g.sub_mask_valid[i], c.counts[i]) << c.frames << " entry " << i;
        }
        EXPECT_EQ(g.n_frames, c.te);
        EXPECT_EQ(g.n_valid, c.tev);
        EXPECT_EQ(g.attn_mask != nullptr, c.attn_mask);
        EXPECT_EQ(g.conv_mask != nullptr, c.attn_mask);
        ASSERT_NE(g.boundary_logits, nullptr);
        EXPECT_EQ(g.boundary_logits->ne[1], c.valid); // the repeated frames are cut to the valid mel frames
        EXPECT_EQ(g.ctc_logits->ne[1], c.te);
        ggml_free(ctx);
    }
}

TEST(CohereV2Encoder, WithoutHeadsHasOneOutput) {
    auto b = bind_weights(scripted_path(), false);
    ASSERT_NE(b, nullptr);
    ggml_init_params ip{64u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    EncoderGraph g = velora::cohere_v2::build_encoder_graph(ctx, b->w, b->hp, config(101, 100, false));
    EXPECT_EQ(g.ctc_logits, nullptr);
    EXPECT_EQ(g.boundary_logits, nullptr);
    int outputs = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i)
        outputs += (ggml_graph_node(g.graph, i)->flags & GGML_TENSOR_FLAG_OUTPUT) != 0;
    EXPECT_EQ(outputs, 1);
    ggml_free(ctx);
}

TEST(CohereV2Encoder, PackedViewsAndFormulationsAgree) {
    velora_test::LogCapture log;
    auto plain = bind_weights(scripted_path(), false);
    auto packed = bind_weights(scripted_path(), true);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(packed, nullptr);
    // The fixture's weights lie back to back in the file: every pack is made.
    EXPECT_TRUE(log.contains("encoder qkv 2/2, gate+up 4/4; decoder qkv 2/2, gate+up 2/2"));
    ASSERT_NE(packed->w.enc_blocks[0].attn_qkv, nullptr);
    ASSERT_NE(packed->w.dec_blocks[0].self_qkv, nullptr);
    const auto mel = mel_values(64, 16);
    const Outputs ref = encode(*plain, config(64, 17, true), mel);
    ASSERT_TRUE(finite(ref.out) && finite(ref.ctc) && finite(ref.boundary));
    const Outputs p = encode(*packed, config(64, 17, true), mel);
    EXPECT_LT(max_abs_diff(p.out, ref.out), 1e-5);
    EXPECT_LT(max_abs_diff(p.ctc, ref.ctc), 1e-5);
    EncoderConfig other = config(64, 17, true);
    other.pointwise_matmul = other.boundary_taps = other.depthwise_direct = true;
    const Outputs o = encode(*plain, other, mel);
    EXPECT_LT(max_abs_diff(o.out, ref.out), 1e-4);
    EXPECT_LT(max_abs_diff(o.ctc, ref.ctc), 1e-4);
    EXPECT_LT(max_abs_diff(o.boundary, ref.boundary), 1e-4);
}

TEST(CohereV2Encoder, PaddedFramesDoNotReachValidOutputs) {
    // The padded tail is masked after every stem stage, in the attention and in the convolution
    // module: frames past those the last valid stem output reads (mel frame 17 for 17 valid ones)
    // do not reach the valid encoder frames.
    auto b = bind_weights(scripted_path(), false);
    ASSERT_NE(b, nullptr);
    auto mel = mel_values(64, 16);
    const Outputs a = encode(*b, config(64, 17, false), mel);
    for (int m = 0; m < 16; ++m)
        for (int t = 18; t < 64; ++t)
            mel[static_cast<size_t>(m * 64 + t)] = 3.0f;
    const Outputs c = encode(*b, config(64, 17, false), mel);
    ASSERT_EQ(a.out.size(), c.out.size());
    const size_t valid = 3 * 16; // Tev frames of D values
    EXPECT_LT(max_abs_diff(std::vector<float>(a.out.begin(), a.out.begin() + valid),
                           std::vector<float>(c.out.begin(), c.out.begin() + valid)),
              1e-5);
}

TEST(CohereV2Encoder, WithoutOptionalBiases) {
    CohereV2Profile p = CohereV2Profile::compact();
    p.biases = false;
    const CohereV2Fixture fx(p);
    auto b = bind_weights(write(fx), true);
    ASSERT_NE(b, nullptr);
    const auto &e = b->w.enc_blocks[0];
    EXPECT_EQ(e.ff1_gate_bias, nullptr);
    EXPECT_EQ(e.attn_out_bias, nullptr);
    EXPECT_EQ(e.conv_pw1_bias, nullptr);
    EXPECT_EQ(e.ff1_gate_up, nullptr); // no gate+up packing without biases
    EXPECT_NE(e.attn_qkv, nullptr);
    EXPECT_TRUE(finite(encode(*b, config(40, 39, true), mel_values(40, 16)).out));
}

} // namespace
