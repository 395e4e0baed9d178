// The host LSTM decoder: the fast exponential's fixed points, saturation, gate order against
// PyTorch's LSTMCell (golden values), ReLU before the head and block independence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "arch/silero_vad/lstm_math.h"
#include "harness.h"

namespace {

#include "reference_golden.inc"

using velora::silero_vad::Model;
using velora::silero_vad::Session;

std::unique_ptr<Session> fresh_session(int hidden) {
    auto s = std::make_unique<Session>();
    const size_t h = static_cast<size_t>(hidden);
    s->lstm_h.assign(h, 0.0f);
    s->lstm_c.assign(h, 0.0f);
    s->gates.assign(4 * h, 0.0f);
    return s;
}

// A model with only what the decoder reads: H, the transposed recurrent weights and the head.
struct HostModel {
    explicit HostModel(int hidden) {
        m.hparams.lstm_hidden = hidden;
        m.w_hh_t.assign(static_cast<size_t>(hidden) * 4 * hidden, 0.0f);
        m.head_weight_host.assign(static_cast<size_t>(hidden), 0.0f);
    }
    std::unique_ptr<Session> session() const { return fresh_session(m.hparams.lstm_hidden); }
    Model m;
};

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST(SileroDecoder, ZeroWeightsGiveOneHalfAndKeepTheStateZero) {
    HostModel hm(16);
    auto sp = hm.session();
    Session &s = *sp;
    std::vector<float> gates_in(5 * 64, 0.0f), probs(5, -1.0f);
    velora::silero_vad::decode_block(s, hm.m, gates_in.data(), 5, probs.data());
    for (float p : probs)
        EXPECT_EQ(p, 0.5f);
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(s.lstm_h[j], 0.0f);
        EXPECT_EQ(s.lstm_c[j], 0.0f);
    }
    EXPECT_EQ(velora::silero_vad::fast_exp(0.0f), 1.0f);
}

TEST(SileroDecoder, SaturatedLogitsAndTanh) {
    using velora::silero_vad::fast_sigmoid;
    using velora::silero_vad::fast_tanh;
    EXPECT_EQ(fast_sigmoid(100.0f), 1.0f);
    const float low = fast_sigmoid(-100.0f);
    EXPECT_GT(low, 0.0f); // E clamps its argument at 88: about 6e-39, not 0
    EXPECT_NEAR(low, 1.0 / (1.0 + std::exp(88.0)), 1e-41);
    EXPECT_EQ(fast_tanh(20.0f), 1.0f);
    EXPECT_EQ(fast_tanh(-20.0f), -1.0f);
    EXPECT_EQ(fast_tanh(1e30f), 1.0f);
    EXPECT_EQ(bits(fast_tanh(-0.0f)), bits(-0.0f));
    EXPECT_EQ(velora::silero_vad::fast_exp(std::nanf("")), velora::silero_vad::fast_exp(-87.0f));
    // Within a few float steps of the library functions over the working range.
    for (float x = -9.0f; x <= 9.0f; x += 0.37f) {
        EXPECT_NEAR(fast_sigmoid(x), 1.0 / (1.0 + std::exp(-double{x})), 3e-7) << x;
        EXPECT_NEAR(fast_tanh(x), std::tanh(double{x}), 3e-7) << x;
    }

    // A head logit of +100 and of -100 through the decoder.
    for (float bias : {100.0f, -100.0f}) {
        HostModel hm(8);
        hm.m.head_bias_value = bias;
        auto sp = hm.session();
        Session &s = *sp;
        std::vector<float> gates_in(32, 0.0f);
        float p = -1.0f;
        velora::silero_vad::decode_block(s, hm.m, gates_in.data(), 1, &p);
        EXPECT_EQ(p, fast_sigmoid(bias));
    }
}

// Gate order input, forget, cell, output, the cell update and the head, step by step against
// torch.nn.LSTMCell with a Linear head over ReLU(h) (tools/reference/silero_vad_primitives.py).
TEST(SileroDecoder, MatchesTorchLstmCell) {
    const int C = k_lstm_inputs, H = k_lstm_hidden, G = 4 * H, T = k_lstm_steps;
    HostModel hm(H);
    for (int k = 0; k < H; ++k)
        for (int j = 0; j < G; ++j)
            hm.m.w_hh_t[k * G + j] = k_lstm_weight_hh[j * H + k];
    hm.m.head_weight_host.assign(k_head_weight, k_head_weight + H);
    hm.m.head_bias_value = k_head_bias[0];
    std::vector<float> gates_in(static_cast<size_t>(T) * G);
    for (int t = 0; t < T; ++t)
        for (int j = 0; j < G; ++j) {
            double a = double{k_lstm_bias_ih[j]} + k_lstm_bias_hh[j];
            for (int c = 0; c < C; ++c)
                a += double{k_lstm_weight_ih[j * C + c]} * k_lstm_x[t * C + c];
            gates_in[t * G + j] = static_cast<float>(a);
        }
    auto sp = hm.session();
    Session &s = *sp;
    // Tolerance: float recurrence and the fast exponential against torch's float32 (observed < 1e-6).
    constexpr double k_tol = 5e-6;
    for (int t = 0; t < T; ++t) {
        SCOPED_TRACE(t);
        float p = -1.0f;
        velora::silero_vad::decode_block(s, hm.m, gates_in.data() + t * G, 1, &p);
        for (int j = 0; j < H; ++j) {
            EXPECT_NEAR(s.lstm_h[j], k_lstm_h[t * H + j], k_tol);
            EXPECT_NEAR(s.lstm_c[j], k_lstm_c[t * H + j], k_tol);
        }
        EXPECT_NEAR(p, k_lstm_p[t], k_tol);
    }
}

TEST(SileroDecoder, NegativeHiddenSkipsTheHeadButFeedsTheGates) {
    HostModel hm(8);
    // Output gate open, cell candidate strongly negative: h ends up negative.
    std::vector<float> gates_in(32, 0.0f);
    for (int j = 0; j < 8; ++j) {
        gates_in[j] = 10.0f;       // input gate open
        gates_in[16 + j] = -10.0f; // candidate -1
        gates_in[24 + j] = 10.0f;  // output gate open
    }
    hm.m.head_weight_host.assign(8, 5.0f);
    for (int j = 0; j < 32; ++j)
        hm.m.w_hh_t[0 * 32 + j] = 1.0f; // hidden unit 0 feeds every gate
    auto sp = hm.session();
    Session &s = *sp;
    float p = -1.0f;
    velora::silero_vad::decode_block(s, hm.m, gates_in.data(), 1, &p);
    for (float h : s.lstm_h)
        ASSERT_LT(h, 0.0f);
    EXPECT_EQ(p, 0.5f); // every ReLU(h) is 0
    // The negative h[0] lowers the next frame's pre-activations.
    const std::vector<float> zero(32, 0.0f);
    velora::silero_vad::decode_block(s, hm.m, zero.data(), 1, &p);
    for (int j = 0; j < 32; ++j)
        EXPECT_LT(s.gates[j], 0.0f);
}

TEST(SileroDecoder, TwoBlocksEqualOne) {
    const Model &m = silero_test::tiny_model();
    const int G = 4 * m.hparams.lstm_hidden;
    const std::vector<float> gates_in = velora_test::random_values(static_cast<size_t>(256) * G, 3, 2.0f);
    auto one_p = fresh_session(m.hparams.lstm_hidden), two_p = fresh_session(m.hparams.lstm_hidden);
    Session &one = *one_p, &two = *two_p;
    std::vector<float> p1(256), p2(256);
    velora::silero_vad::decode_block(one, m, gates_in.data(), 256, p1.data());
    velora::silero_vad::decode_block(two, m, gates_in.data(), 128, p2.data());
    velora::silero_vad::decode_block(two, m, gates_in.data() + 128 * G, 128, p2.data() + 128);
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(one.lstm_h, two.lstm_h);
    EXPECT_EQ(one.lstm_c, two.lstm_c);
    float untouched = -1.0f;
    velora::silero_vad::decode_block(one, m, gates_in.data(), 0, &untouched);
    EXPECT_EQ(untouched, -1.0f);
}

} // namespace
