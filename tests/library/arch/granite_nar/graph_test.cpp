// The granite_speech_nar graphs on the seeded (unscripted) fixture: the front end's frame pairs, the
// encoder's BPE pooling against a double-precision host computation from its own captures and blank
// probabilities, the refusals of the builders, and the decoder pass seeing later positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/granite_nar/graphs.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using granite_nar_test::ModelPtr;
using granite_nar_test::read_ids;
using granite_nar_test::read_values;
using granite_nar_test::SessionPtr;
using velora_test::GraniteNarFixture;
using velora_test::GraniteNarProfile;
using velora_test::LogCapture;
namespace gn = velora::granite_nar;
namespace gx = velora::graph_exec;

// The session is built on the model, so the order of the members matters: they are destroyed in
// reverse, the session before its model.
struct Loaded {
    ModelPtr m;
    SessionPtr s;
};

// The fixture is static, so its seeded weights are made once, while each call loads a fresh model
// and session. When the load fails the session stays null; callers assert on the model before they
// go on.
Loaded seeded() {
    static const GraniteNarFixture fx(GraniteNarProfile::compact());
    Loaded l;
    if (granite_nar_test::load_fixture(fx, GraniteNarFixture::Options{}, l.m) != VELORA_OK) return l;
    l.s = granite_nar_test::session(*l.m);
    return l;
}

// Prepares a graph without computing it: the scheduler comes first, then the graph gets its
// memory. Callers upload inputs after this returns true, since the input tensors have nowhere to
// hold values before the allocation.
bool run_graph(gn::GraniteNarSession &s, const gn::GraniteNarModel &m, ggml_cgraph *graph) {
    return gx::ensure_session_scheduler(s, m.plan, "test", 32768) && gx::alloc_graph(s, graph, "test", 0);
}

TEST(GraniteNarGraphs, FramePairsDropAnOddFrame) {
    Loaded l = seeded();
    ASSERT_NE(l.m, nullptr);
    // 16000 samples at hop 160 give 101 frames, 100 of them used: 50 rows of two frames.
    const std::vector<float> pcm = granite_nar_test::clip(16000);
    std::vector<float> rows;
    int32_t T = 0;
    ASSERT_EQ(gn::compute_mel_encoder_input(*l.m->mel, pcm.data(), 16000, 1, rows, T), VELORA_OK);
    EXPECT_EQ(T, 50);
    // Each row joins two frames of 16 mel bands, 32 values; the 101st frame has no partner.
    EXPECT_EQ(rows.size(), 50u * 32u);
    EXPECT_EQ(gn::compute_mel_encoder_input(*l.m->mel, nullptr, 100, 1, rows, T), VELORA_ERR_INVALID_ARGUMENT);
}

// T = 10 frames, windows of 4: three windows, the last padded with two frames of weight 0.
TEST(GraniteNarGraphs, BpePoolingMatchesTheHost) {
    Loaded l = seeded();
    ASSERT_NE(l.m, nullptr);
    gn::GraniteNarSession &s = granite_nar_test::ns(l.s);
    const gn::GraniteNarHParams &hp = l.m->hparams;
    const int32_t T = 10, H = hp.enc_hidden, P = hp.bpe_pool_window;
    ASSERT_EQ(P, 4);
    std::vector<float> features(static_cast<size_t>(T * hp.input_dim));
    for (size_t i = 0; i < features.size(); ++i)
        features[i] = std::sin(0.37f * static_cast<float>(i));
    ASSERT_TRUE(gx::new_compute_ctx(s, 0x2000000));
    const gn::GraniteNarEncoderGraph g = gn::build_encoder_graph(s.graph_ctx, l.m->weights, hp, T, false);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_EQ(g.n_windows, 3);
    ASSERT_EQ(g.bpe_ids.size(), 1u);
    ASSERT_TRUE(run_graph(s, *l.m, g.graph));
    gn::upload_encoder_inputs(g, hp, features);
    ASSERT_EQ(gx::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
    // Layer indices {1, -1}: block 0 then the last block, whose output the head pools.
    const std::vector<float> cat = read_values(g.cat_out), blank = read_values(g.blank_probs),
                             mass = read_values(g.window_mass);
    ASSERT_EQ(cat.size(), static_cast<size_t>(2 * H * T));
    std::vector<float> bw(static_cast<size_t>(H) * hp.bpe_output_dim), bb(static_cast<size_t>(hp.bpe_output_dim));
    ggml_backend_tensor_get(l.m->weights.bpe_w, bw.data(), 0, bw.size() * sizeof(float));
    ggml_backend_tensor_get(l.m->weights.bpe_b, bb.data(), 0, bb.size() * sizeof(float));
    const std::vector<int32_t> ids = read_ids(g.bpe_ids[0]);
    ASSERT_EQ(ids.size(), 3u);
    for (int32_t w = 0; w < 3; ++w) {
        double total = 0.0;
        // The min ends the last window at the real frames: window 2 would span frames 8 to 11 but
        // sums 8 and 9 alone, which matches a weight of 0 for the padding.
        for (int32_t f = w * P; f < std::min(T, (w + 1) * P); ++f)
            total += 1.0 - blank[static_cast<size_t>(f)];
        EXPECT_NEAR(mass[static_cast<size_t>(w)], total, 1e-5) << w;
        std::vector<double> pooled(static_cast<size_t>(H), 0.0);
        for (int32_t f = w * P; f < std::min(T, (w + 1) * P); ++f) {
            // A frame counts by its non-blank probability over the window's mass: two frames with
            // 0.9 and 0.3 get weights 0.75 and 0.25. The floor of 1e-9 keeps an all-blank window
            // from dividing by zero.
            const double weight = (1.0 - blank[static_cast<size_t>(f)]) / std::max(total, 1e-9);
            // A frame holds both captures side by side and the extra H skips block 0: with H = 32,
            // frame 1 of the last block starts at 1 x 64 + 32 = 96.
            for (int32_t c = 0; c < H; ++c)
                pooled[static_cast<size_t>(c)] += weight * cat[static_cast<size_t>(f) * 2 * H + H + c];
        }
        std::vector<double> logits(static_cast<size_t>(hp.bpe_output_dim));
        for (int32_t k = 0; k < hp.bpe_output_dim; ++k) {
            double z = bb[static_cast<size_t>(k)];
            for (int32_t c = 0; c < H; ++c)
                z += bw[static_cast<size_t>(k) * H + c] * pooled[static_cast<size_t>(c)];
            logits[static_cast<size_t>(k)] = z;
        }
        // max_element returns the first maximum, so an exact tie goes to the lowest class.
        const int32_t best = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        EXPECT_EQ(ids[static_cast<size_t>(w)], best) << w;
    }
}

TEST(GraniteNarGraphs, BuildersRefuseWhatTheyCannotBuild) {
    Loaded l = seeded();
    ASSERT_NE(l.m, nullptr);
    gn::GraniteNarSession &s = granite_nar_test::ns(l.s);
    gn::GraniteNarHParams hp = l.m->hparams;
    ASSERT_TRUE(gx::new_compute_ctx(s, 0x1000000));
    LogCapture log;
    EXPECT_EQ(gn::build_forward_graph(s.graph_ctx, l.m->weights, hp, 4, 0, true, false).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite_nar decoder: invalid (n_audio=4, n_text=0)"));
    EXPECT_EQ(gn::build_forward_graph(s.graph_ctx, l.m->weights, hp, 0, 8, true, false).graph, nullptr);
    // Index k >= 1 names block k - 1, so 7 asks for block 6 of an encoder that has two.
    hp.layer_indices = {1, 7};
    EXPECT_EQ(gn::build_encoder_graph(s.graph_ctx, l.m->weights, hp, 10, false).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite_nar encoder: missing capture for layer index 7"));
    // Valid indices come back before the next fault, so the projector's refusal rests on the head
    // count alone: 16 % 3 leaves 1.
    hp = l.m->hparams;
    hp.prj_n_heads = 3;
    EXPECT_EQ(gn::build_projector_graph(s.graph_ctx, l.m->weights, hp, 10).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite_nar projector: prj_hidden (16) % n_heads (3) != 0"));
}

// Logits of the first slot over one pass; a causal pass would not see a change to the last slot.
std::vector<float> first_slot_logits(Loaded &l, const std::vector<int32_t> &slots, bool flash) {
    gn::GraniteNarSession &s = granite_nar_test::ns(l.s);
    const gn::GraniteNarHParams &hp = l.m->hparams;
    const int32_t A = 3;
    EXPECT_TRUE(gx::new_compute_ctx(s, 0x8000000));
    const gn::GraniteNarForwardGraph g =
        gn::build_forward_graph(s.graph_ctx, l.m->weights, hp, A, static_cast<int32_t>(slots.size()), flash, true);
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void;
    // the test after it leaves with an empty vector instead.
    EXPECT_NE(g.text_logits, nullptr);
    if (g.text_logits == nullptr || !run_graph(s, *l.m, g.graph)) return {};
    std::vector<float> audio(static_cast<size_t>(hp.text_hidden * A));
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.1f * std::cos(0.3f * static_cast<float>(i));
    gx::set_input_f32(g.audio_in, audio);
    gx::set_input_i32(g.text_ids, slots);
    std::vector<int32_t> pos(static_cast<size_t>(g.n_positions));
    for (size_t i = 0; i < pos.size(); ++i)
        pos[i] = static_cast<int32_t>(i);
    gx::set_input_i32(g.positions, pos);
    EXPECT_EQ(gx::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits = read_values(g.text_logits);
    // The logits are laid out slot by slot, so cutting the vector to vocab_size keeps the row of
    // slot 0.
    logits.resize(static_cast<size_t>(hp.vocab_size));
    return logits;
}

TEST(GraniteNarGraphs, DecoderPassSeesLaterPositions) {
    Loaded l = seeded();
    ASSERT_NE(l.m, nullptr);
    // The lists differ in the last slot alone, 12 against 40, so a change in the logits of slot 0
    // can only have come back from a later position.
    const std::vector<int32_t> a = {5, 6, 7, 8, 9, 10, 11, 12}, b = {5, 6, 7, 8, 9, 10, 11, 40};
    for (bool flash : {false, true}) {
        const std::vector<float> la = first_slot_logits(l, a, flash), lb = first_slot_logits(l, b, flash);
        // Two failed passes give two empty vectors, which agree in size; diff then stays 0 and the
        // bound below still fails.
        ASSERT_EQ(la.size(), lb.size());
        double diff = 0.0;
        for (size_t i = 0; i < la.size(); ++i)
            diff = std::max(diff, std::fabs(static_cast<double>(la[i]) - lb[i]));
        EXPECT_GT(diff, 1e-4) << flash;
    }
    // Both attention forms give the same pass.
    const std::vector<float> soft = first_slot_logits(l, a, false), fused = first_slot_logits(l, a, true);
    // Flash attention rounds keys and values through F16 on the CPU, so the two forms agree within
    // a tolerance, not bit for bit.
    for (size_t i = 0; i < soft.size(); ++i)
        EXPECT_NEAR(soft[i], fused[i], 2e-3) << i;
}

} // namespace
