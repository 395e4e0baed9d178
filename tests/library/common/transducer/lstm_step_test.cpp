// The host LSTM step of the transducer kit against torch's nn.LSTM: a seeded two-layer LSTM run three
// steps from a non-zero state (tests/reference/transducer/lstm_step.gguf, written by
// tools/reference/transducer/make_lstm_case.py).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/transducer/decoder_steps.h"
#include "common/transducer/host_decoder.h"
#include "support/reference_case.h"

namespace {

namespace td = velora::transducer;

// Feeds the tokens one at a time through the ggml predictor graph and compares both states of
// every layer after each step, so an error shows at the step and layer where it first appears.
TEST(TransducerLstmStep, MatchesTorchLstmOverThreeSteps) {
    velora_test::GoldenFile g(velora_test::reference_file("transducer", "lstm_step.gguf"));
    ASSERT_TRUE(g.ok());
    const int H = static_cast<int>(g.u32("case.hidden"));
    const int L = static_cast<int>(g.u32("case.layers"));
    td::HostPredictor p;
    p.hidden = H;
    p.vocab = static_cast<int32_t>(g.u32("case.vocab"));
    p.embed = g.f32("embed");
    p.layers.resize(static_cast<size_t>(L));
    for (int i = 0; i < L; ++i) {
        const std::string base = "lstm." + std::to_string(i) + ".";
        p.layers[i].wx = g.f32(base + "wx");
        p.layers[i].wh = g.f32(base + "wh");
        p.layers[i].bias = g.f32(base + "bias");
    }
    ASSERT_TRUE(td::upload_predictor_tensors(p));
    td::PredGraph graph;
    td::build_pred_graph(graph, p, 1);
    ASSERT_TRUE(graph.ready);

    const std::vector<float> h0 = g.f32("state.h"), c0 = g.f32("state.c");
    td::LstmState a, b;
    a.reset(L, H);
    for (int i = 0; i < L; ++i)
        for (int k = 0; k < H; ++k) {
            // The stored state is flat, layer after layer: with H = 4, unit 2 of layer 1 is at 1 *
            // 4 + 2 = 6.
            a.h[i][k] = h0[static_cast<size_t>(i * H + k)];
            a.c[i][k] = c0[static_cast<size_t>(i * H + k)];
        }
    const std::vector<int32_t> tokens = g.i32("golden.tokens");
    const std::vector<float> want_h = g.f32("golden.h"), want_c = g.f32("golden.c");
    // Keeps the index into want_h computed below within the stored values.
    ASSERT_EQ(want_h.size(), tokens.size() * static_cast<size_t>(L * H));
    std::vector<float> embed;
    for (size_t s = 0; s < tokens.size(); ++s) {
        // Reads state a and writes the new state to b.
        const float *top = td::predictor_step_ggml(p, graph, tokens[s], a, b, embed);
        ASSERT_NE(top, nullptr);
        // The returned output is the top layer's h inside b, not a copy, so it is tied to b's
        // storage.
        EXPECT_EQ(top, b.h.back().data());
        for (int i = 0; i < L; ++i)
            for (int k = 0; k < H; ++k) {
                // Order is step, layer, unit: with L = 2 and H = 4, step 1, layer 1, unit 2 is at
                // (1 * 2 + 1) * 4 + 2 = 14.
                const size_t at = (s * static_cast<size_t>(L) + static_cast<size_t>(i)) * static_cast<size_t>(H) +
                                  static_cast<size_t>(k);
                EXPECT_NEAR(b.h[i][k], want_h[at], 1e-5) << "step " << s << " layer " << i << " unit " << k;
                EXPECT_NEAR(b.c[i][k], want_c[at], 1e-5) << "step " << s << " layer " << i << " unit " << k;
            }
        // The new state becomes the next step's input, and the old one is reused as its output.
        std::swap(a, b);
    }
}

} // namespace
