// granite_speech_nar against torch: a seeded tiny checkpoint converted by tools/convert gives the
// same encoder captures (the captured middle block after its self-conditioning), middle CTC logits,
// blank probabilities, BPE window masses and ids (six windows, the last padded with three frames),
// projector tokens (four windows, the last padded) and logits of the non-causal decoder pass over
// audio embeddings and slots. The golden files are written by
// tools/reference/granite_speech_nar/make_case.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/granite_nar/graphs.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/reference_case.h"

namespace {

using namespace granite_nar_test;
namespace gn = velora::granite_nar;
namespace gx = velora::graph_exec;
using velora_test::GoldenFile;

// Largest |ours - torch| / (1 + |torch|); observed below 1e-5 on the encoder and projector rows.
constexpr double kTol = 1e-4;
// Flash attention rounds keys and values through F16 on the CPU.
constexpr double kLogitTol = 5e-3;

struct NarReference : testing::Test {
    GoldenFile golden{velora_test::reference_file("granite_speech_nar", "golden.gguf")};
    ModelPtr m;
    SessionPtr s;

    void SetUp() override {
        ASSERT_TRUE(golden.ok());
        ASSERT_EQ(load(velora_test::reference_file("granite_speech_nar", "model.gguf"), m), VELORA_OK);
        s = session(*m);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(gx::ensure_session_scheduler(*s, m->plan, "granite_nar", 32768));
    }

    int32_t rows() const { return static_cast<int32_t>(golden.shape("golden.input").at(1)); }

    std::vector<float> decoder_logits(bool flash) {
        const std::vector<int32_t> slots = golden.i32("golden.slots");
        const int32_t A = golden.i32("golden.n_audio").at(0);
        std::vector<float> audio = golden.f32("golden.proj_out");
        audio.resize(static_cast<size_t>(A) * m->hparams.llm_dim);
        for (float &v : audio)
            v /= m->hparams.embedding_multiplier;
        EXPECT_TRUE(gx::new_compute_ctx(*s, 128u << 20));
        const gn::GraniteNarForwardGraph g = gn::build_forward_graph(s->graph_ctx, m->weights, m->hparams, A,
                                                                     static_cast<int32_t>(slots.size()), flash, true);
        EXPECT_NE(g.text_logits, nullptr);
        if (g.text_logits == nullptr) return {};
        EXPECT_TRUE(gx::alloc_graph(*s, g.graph, "granite_nar", 690));
        gx::set_input_f32(g.audio_in, audio);
        gx::set_input_i32(g.text_ids, slots);
        std::vector<int32_t> pos(static_cast<size_t>(g.n_positions));
        for (size_t i = 0; i < pos.size(); ++i)
            pos[i] = static_cast<int32_t>(i);
        gx::set_input_i32(g.positions, pos);
        EXPECT_EQ(gx::compute_graph(*s, g.graph), GGML_STATUS_SUCCESS);
        return read_values(g.text_logits);
    }
};

TEST_F(NarReference, EncoderCapturesHeadsAndBpePoolingMatch) {
    EXPECT_TRUE(gx::new_compute_ctx(*s, 32u << 20));
    const gn::GraniteNarEncoderGraph g = gn::build_encoder_graph(s->graph_ctx, m->weights, m->hparams, rows(), false);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(gx::alloc_graph(*s, g.graph, "granite_nar", 465));
    gn::upload_encoder_inputs(g, m->hparams, golden.f32("golden.input"));
    ASSERT_EQ(gx::compute_graph(*s, g.graph), GGML_STATUS_SUCCESS);
    EXPECT_LT(velora_test::max_scaled_error(read_values(g.cat_out), golden.f32("golden.cat_out")), kTol);
    EXPECT_LT(velora_test::max_scaled_error(read_values(g.ctc_logits), golden.f32("golden.ctc_logits")), kTol);
    EXPECT_LT(velora_test::max_scaled_error(read_values(g.blank_probs), golden.f32("golden.blank_probs")), kTol);
    EXPECT_LT(velora_test::max_scaled_error(read_values(g.window_mass), golden.f32("golden.window_mass")), kTol);
    ASSERT_EQ(g.bpe_ids.size(), 1u);
    EXPECT_EQ(read_ids(g.bpe_ids[0]), golden.i32("golden.bpe_ids"));
}

TEST_F(NarReference, ProjectorTokensMatch) {
    EXPECT_TRUE(gx::new_compute_ctx(*s, 16u << 20));
    const gn::GraniteNarProjectorGraph g = gn::build_projector_graph(s->graph_ctx, m->weights, m->hparams, rows());
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.pad, 3);
    ASSERT_TRUE(gx::alloc_graph(*s, g.graph, "granite_nar", 586));
    gx::set_input_f32(g.enc_in, golden.f32("golden.cat_out"));
    if (g.t_pad_zero != nullptr)
        gx::set_input_f32(g.t_pad_zero, std::vector<float>(static_cast<size_t>(ggml_nelements(g.t_pad_zero))));
    ASSERT_EQ(gx::compute_graph(*s, g.graph), GGML_STATUS_SUCCESS);
    EXPECT_LT(velora_test::max_scaled_error(read_values(g.out), golden.f32("golden.proj_out")), kTol);
}

TEST_F(NarReference, NonCausalDecoderLogitsMatch) {
    const std::vector<float> want = golden.f32("golden.text_logits");
    EXPECT_LT(velora_test::max_scaled_error(decoder_logits(false), want), kTol);
    EXPECT_LT(velora_test::max_scaled_error(decoder_logits(true), want), kLogitTol);
}

} // namespace
