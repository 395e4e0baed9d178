// Host decoders on hand-made weights: the joint reads a one-hot "slot" of every encoder frame, so each
// frame's token and duration logits are chosen by the test. Exact tokens, frames and durations; the
// per-frame and global budgets; the iteration cap; phrase boosting; RNN-T streaming; CTC collapse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "common/text/phrase_boost.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/sgemm_paths.h"
#include "threads.h"

namespace {

using parakeet_test::ModelPtr;
using velora::parakeet::HostDecoderWeights;
using velora::parakeet::TdtToken;
using velora_test::GgufFixture;
using velora_test::ParakeetFixture;
using velora_test::ParakeetProfile;

// (output index, logit) of one slot; every other output is -10.
using Logits = std::vector<std::pair<int, float>>;

constexpr int k_d = 32; // encoder width of the compact profile
constexpr int k_j = 24; // joint width: the number of slots

struct HandMade {
    ModelPtr model;
    int V = 0; // token logits, blank last
    int blank = 0;
    const HostDecoderWeights &w() const { return model->host; }

    // Encoder frames holding the one-hot of each slot.
    std::vector<float> frames(const std::vector<int> &slots) const {
        std::vector<float> enc(slots.size() * k_d, 0.0f);
        for (size_t t = 0; t < slots.size(); ++t)
            enc[t * k_d + static_cast<size_t>(slots[t])] = 1.0f;
        return enc;
    }
};

HandMade hand_made(const std::string &head, const std::vector<Logits> &slots,
                   std::function<void(GgufFixture &)> edit = nullptr) {
    HandMade h;
    const ParakeetFixture fx(ParakeetProfile::compact(head));
    h.V = fx.vocab();
    h.blank = h.V - 1;
    const int n_out = h.V + (head == "tdt" ? 5 : 0);
    ParakeetFixture::Options o;
    std::vector<float> enc_w(static_cast<size_t>(k_d) * k_j, 0.0f);
    for (int k = 0; k < k_j; ++k)
        enc_w[static_cast<size_t>(k) * k_d + k] = 1.0f;
    std::vector<float> out_w(static_cast<size_t>(k_j) * n_out, 0.0f);
    for (size_t k = 0; k < slots.size(); ++k)
        for (const auto &e : slots[k])
            out_w[static_cast<size_t>(e.first) * k_j + k] = e.second + 10.0f;
    o.values["joint.enc.weight"] = enc_w;
    o.values["joint.enc.bias"] = std::vector<float>(k_j, 0.0f);
    o.values["joint.pred.weight"] = std::vector<float>(static_cast<size_t>(16) * k_j, 0.0f);
    o.values["joint.pred.bias"] = std::vector<float>(k_j, 0.0f);
    o.values["joint.out.weight"] = out_w;
    o.values["joint.out.bias"] = std::vector<float>(static_cast<size_t>(n_out), -10.0f);
    o.edit = std::move(edit);
    EXPECT_EQ(parakeet_test::load_fixture(fx, o, h.model), VELORA_OK);
    return h;
}

std::function<void(GgufFixture &)> budget(uint32_t max_symbols, bool global) {
    return [=](GgufFixture &f) {
        f.set_u32("stt.parakeet.tdt.max_symbols", max_symbols);
        f.set_str("stt.parakeet.tdt.symbol_budget", global ? "global" : "per_frame");
    };
}

struct Emitted {
    int token, frame, duration;
    bool operator==(const Emitted &o) const { return token == o.token && frame == o.frame && duration == o.duration; }
};
std::ostream &operator<<(std::ostream &os, const Emitted &e) {
    return os << "{" << e.token << " @" << e.frame << " +" << e.duration << "}";
}

std::vector<Emitted> strip(const std::vector<TdtToken> &tokens) {
    std::vector<Emitted> out;
    for (const TdtToken &t : tokens)
        out.push_back({t.token, t.frame, t.duration});
    return out;
}

velora_status tdt(const HandMade &h, const std::vector<int> &slots, std::vector<TdtToken> &out,
                  const velora::PhraseBoost *boost = nullptr) {
    const std::vector<float> enc = h.frames(slots);
    return velora::parakeet::decode_tdt_greedy(h.w(), enc.data(), static_cast<int>(slots.size()), k_d, 1, out, boost);
}

// The predictor and joint graphs follow the thread governor when the session sets no count: under
// load a full team spinning at every operation of these small graphs made decoding 100 times slower.
TEST(ParakeetDecoderSteps, ThreadsFollowTheGovernorWithoutASessionCount) {
    velora::ThreadGovernor &governor = velora::sched_thread_governor();
    if (governor.max_threads() < 2) GTEST_SKIP() << "a single CPU";
    EXPECT_EQ(velora::parakeet::decoder_step_threads(3), 3);
    governor.record(governor.threads(), 1.0, 0.01, 1.0, 0.0); // other processes keep the CPUs busy
    ASSERT_EQ(governor.threads(), 1);
    EXPECT_EQ(velora::parakeet::decoder_step_threads(0), 1);
    EXPECT_EQ(velora::parakeet::decoder_step_threads(2), 2); // a count the session asked for stays
    governor.record(1, 1.0, 1.0, 2.0, 64.0);                 // idle CPUs again
    EXPECT_EQ(velora::parakeet::decoder_step_threads(0), governor.max_threads());
}

TEST(ParakeetTdt, TokensFramesAndDurationsFollowTheJoint) {
    // slot 0: token 5, duration 2; slot 1: blank, duration 1; slot 2: token 7, duration 3.
    HandMade probe = hand_made("tdt", {});
    const int V = probe.V, blank = V - 1;
    HandMade h =
        hand_made("tdt", {{{5, 5.0f}, {V + 2, 5.0f}}, {{blank, 5.0f}, {V + 1, 5.0f}}, {{7, 5.0f}, {V + 3, 5.0f}}});
    std::vector<TdtToken> out;
    // Frames: 0 slot0 -> token 5 at 0, jump 2; frame 2 slot1 -> blank, +1; frame 3 slot2 -> token 7, +3.
    ASSERT_EQ(tdt(h, {0, 1, 1, 2, 1, 1, 1}, out), VELORA_OK);
    EXPECT_EQ(strip(out), (std::vector<Emitted>{{5, 0, 2}, {7, 3, 3}}));
    for (const TdtToken &t : out) {
        EXPECT_GT(t.confidence, 0.9f);
        EXPECT_LE(t.confidence, 1.0f);
    }
}

// A duration far past the frames ends the decode on the last frame: the frame index never leaves
// the encoder output, in either budget mode.
TEST(ParakeetTdt, LongDurationsStopAtTheLastFrame) {
    HandMade probe = hand_made("tdt", {});
    const int V = probe.V;
    for (bool global : {false, true}) {
        SCOPED_TRACE(global ? "global" : "per frame");
        HandMade h = hand_made("tdt", {{{5, 5.0f}, {V + 1, 5.0f}}, {{6, 5.0f}, {V + 4, 5.0f}}}, budget(10, global));
        h.model->host.durations = {0, 1, 2, 3, INT32_MAX};
        std::vector<TdtToken> out;
        ASSERT_EQ(tdt(h, {0, 1, 0, 0}, out), VELORA_OK);
        EXPECT_EQ(strip(out), (std::vector<Emitted>{{5, 0, 1}, {6, 1, INT32_MAX}}));
    }
}

TEST(ParakeetTdt, PerFrameBudgetForcesAnAdvanceAfterMaxSymbols) {
    HandMade probe = hand_made("tdt", {});
    const int V = probe.V;
    HandMade h = hand_made("tdt", {{{4, 5.0f}, {V + 0, 5.0f}}}, budget(10, false));
    std::vector<TdtToken> out;
    ASSERT_EQ(tdt(h, {0, 0, 0}, out), VELORA_OK);
    ASSERT_EQ(out.size(), 30u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].frame, static_cast<int>(i / 10));
        EXPECT_EQ(out[i].duration, 0);
    }
}

TEST(ParakeetTdt, GlobalBudgetStaysOnTheFrameUntilSpent) {
    HandMade probe = hand_made("tdt", {});
    const int V = probe.V;
    HandMade h = hand_made("tdt", {{{4, 5.0f}, {V + 0, 5.0f}}}, budget(10, true));
    std::vector<TdtToken> out;
    ASSERT_EQ(tdt(h, {0, 0, 0}, out), VELORA_OK);
    ASSERT_EQ(out.size(), 30u); // max_symbols x T
    for (const TdtToken &t : out)
        EXPECT_EQ(t.frame, 0);

    HandMade none = hand_made("tdt", {{{4, 5.0f}, {V + 0, 5.0f}}}, budget(0, true));
    out.clear();
    ASSERT_EQ(tdt(none, {0, 0, 0}, out), VELORA_OK);
    EXPECT_TRUE(out.empty());
}

TEST(ParakeetTdt, GlobalBudgetCutAtTheIterationCapIsAFailure) {
    // Budget 100 x 20 = 2000 passes, cap 16 x 20 + 1024 = 1344: the cap would cut the transcript.
    HandMade probe = hand_made("tdt", {});
    const int V = probe.V;
    HandMade h = hand_made("tdt", {{{4, 5.0f}, {V + 0, 5.0f}}}, budget(100, true));
    velora_test::LogCapture log;
    std::vector<TdtToken> out;
    EXPECT_EQ(tdt(h, std::vector<int>(20, 0), out), VELORA_ERR_BACKEND);
    EXPECT_TRUE(
        log.has(VELORA_LOG_ERROR, "parakeet decoder: hit iteration cap (1344) — pathological logits or loop bug"));
    EXPECT_EQ(out.size(), 1344u); // the partial tokens stay; the caller builds no result
}

TEST(ParakeetTdt, ZeroDurationBlanks) {
    HandMade probe = hand_made("tdt", {});
    const int V = probe.V, blank = V - 1;
    const Logits blank0 = {{blank, 5.0f}, {V + 0, 5.0f}};
    // With max_symbols 10 a zero-duration blank moves to the next frame: nothing is emitted, VELORA_OK.
    HandMade h = hand_made("tdt", {blank0, {{9, 5.0f}, {V + 1, 5.0f}}}, budget(10, false));
    std::vector<TdtToken> out;
    ASSERT_EQ(tdt(h, {0, 0, 1}, out), VELORA_OK);
    EXPECT_EQ(strip(out), (std::vector<Emitted>{{9, 2, 1}}));
    // In global mode too (one pass per blank).
    HandMade g = hand_made("tdt", {blank0, {{9, 5.0f}, {V + 1, 5.0f}}}, budget(10, true));
    out.clear();
    ASSERT_EQ(tdt(g, {0, 0, 1}, out), VELORA_OK);
    EXPECT_EQ(strip(out), (std::vector<Emitted>{{9, 2, 1}}));
    // With max_symbols 0 the identical pass repeats until the cap: VELORA_ERR_BACKEND.
    HandMade stuck = hand_made("tdt", {blank0}, budget(0, false));
    velora_test::LogCapture log;
    out.clear();
    EXPECT_EQ(tdt(stuck, {0, 0}, out), VELORA_ERR_BACKEND);
    EXPECT_TRUE(
        log.has(VELORA_LOG_ERROR, "parakeet decoder: hit iteration cap (1056) — pathological logits or loop bug"));
    EXPECT_TRUE(out.empty());
}

TEST(ParakeetTdt, TiesTakeTheLowestIndex) {
    HandMade probe = hand_made("tdt", {});
    const int V = probe.V;
    HandMade h = hand_made("tdt", {{{6, 5.0f}, {3, 5.0f}, {V + 4, 5.0f}, {V + 2, 5.0f}}});
    std::vector<TdtToken> out;
    ASSERT_EQ(tdt(h, {0, 0, 0}, out), VELORA_OK);
    EXPECT_EQ(strip(out), (std::vector<Emitted>{{3, 0, 2}, {3, 2, 2}}));
}

TEST(ParakeetTdt, PhraseBoostReranksTokensButNeverTheBlank) {
    HandMade probe = hand_made("tdt", {});
    const int V = probe.V, blank = V - 1;
    const int x = 10, y = 11, a = 12;
    // slot 0: x; slot 1: a (10) ahead of y (8); slot 2: blank ahead of y.
    HandMade h = hand_made("tdt", {{{x, 5.0f}, {V + 1, 5.0f}},
                                   {{a, 10.0f}, {y, 8.0f}, {V + 1, 5.0f}},
                                   {{blank, 10.0f}, {y, 9.0f}, {V + 1, 5.0f}}});
    velora::PhraseBoost boost;
    boost.build({{x, y}}, 3.0f);
    std::vector<TdtToken> plain, boosted;
    ASSERT_EQ(tdt(h, {0, 1}, plain), VELORA_OK);
    EXPECT_EQ(strip(plain), (std::vector<Emitted>{{x, 0, 1}, {a, 1, 1}}));
    ASSERT_EQ(tdt(h, {0, 1}, boosted, &boost), VELORA_OK);
    EXPECT_EQ(strip(boosted), (std::vector<Emitted>{{x, 0, 1}, {y, 1, 1}}));
    // The confidence is that of the raw logits.
    EXPECT_FLOAT_EQ(boosted[1].confidence, plain[1].confidence);
    boosted.clear();
    ASSERT_EQ(tdt(h, {0, 2}, boosted, &boost), VELORA_OK);
    EXPECT_EQ(strip(boosted), (std::vector<Emitted>{{x, 0, 1}}));
    // An automaton holding only its root changes nothing.
    velora::PhraseBoost empty;
    empty.build({}, 3.0f);
    boosted.clear();
    ASSERT_EQ(tdt(h, {0, 1}, boosted, &empty), VELORA_OK);
    EXPECT_EQ(strip(boosted), strip(plain));
}

TEST(ParakeetTdt, Refusals) {
    const auto &m = parakeet_test::compact_model("tdt");
    std::vector<float> enc(4 * k_d, 0.1f);
    std::vector<TdtToken> out;
    velora_test::LogCapture log;
    EXPECT_EQ(velora::parakeet::decode_tdt_greedy(m.host, nullptr, 4, k_d, 1, out, nullptr),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::parakeet::decode_tdt_greedy(m.host, enc.data(), 0, k_d, 1, out, nullptr),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::parakeet::decode_tdt_greedy(m.host, enc.data(), 2, 16, 1, out, nullptr),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "parakeet decoder: enc d_model mismatch (got 16, expected 32)"));
    HostDecoderWeights empty;
    empty.joint.enc_dim = k_d;
    EXPECT_EQ(velora::parakeet::decode_tdt_greedy(empty, enc.data(), 4, k_d, 1, out, nullptr), VELORA_ERR_BACKEND);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "parakeet decoder: ggml decode graph build failed"));
}

TEST(ParakeetRnnt, NeverBlankGivesMaxSymbolsPerFrame) {
    HandMade probe = hand_made("rnnt", {});
    HandMade h = hand_made("rnnt", {{{8, 5.0f}}});
    ASSERT_EQ(h.w().max_symbols, 10);
    const std::vector<float> enc = h.frames({0, 0, 0, 0});
    std::vector<TdtToken> out;
    ASSERT_EQ(velora::parakeet::decode_rnnt_greedy(h.w(), enc.data(), 4, k_d, 1, out, nullptr), VELORA_OK);
    ASSERT_EQ(out.size(), 40u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].frame, static_cast<int>(i / 10));
        EXPECT_EQ(out[i].duration, 1);
    }
}

TEST(ParakeetRnnt, TokenBeatsTheBlankOnATie) {
    HandMade probe = hand_made("rnnt", {});
    const int blank = probe.blank;
    HandMade h = hand_made("rnnt", {{{blank, 5.0f}, {20, 5.0f}}, {{blank, 5.0f}}});
    const std::vector<float> enc = h.frames({1, 0, 1});
    std::vector<TdtToken> out;
    ASSERT_EQ(velora::parakeet::decode_rnnt_greedy(h.w(), enc.data(), 3, k_d, 1, out, nullptr), VELORA_OK);
    ASSERT_EQ(out.size(), 10u);
    for (const TdtToken &t : out) {
        EXPECT_EQ(t.token, 20);
        EXPECT_EQ(t.frame, 1);
    }
}

TEST(ParakeetRnnt, StreamingChunksContinueOnePass) {
    // Random weights: the predictor state decides the tokens.
    const auto &m = parakeet_test::compact_model("rnnt");
    const std::vector<float> enc = velora_test::random_values(static_cast<size_t>(12) * k_d, 5, 2.0f);
    std::vector<TdtToken> whole;
    ASSERT_EQ(velora::parakeet::decode_rnnt_greedy(m.host, enc.data(), 12, k_d, 1, whole, nullptr), VELORA_OK);
    ASSERT_FALSE(whole.empty());

    velora::parakeet::LstmState carry; // empty: a new stream
    int last = 77;                     // reset with the carry
    std::vector<TdtToken> chunks;
    ASSERT_EQ(velora::parakeet::decode_rnnt_greedy_streaming(m.host, enc.data(), 5, k_d, carry, last, 0, 1, chunks),
              VELORA_OK);
    ASSERT_EQ(
        velora::parakeet::decode_rnnt_greedy_streaming(m.host, enc.data() + 5 * k_d, 7, k_d, carry, last, 5, 1, chunks),
        VELORA_OK);
    ASSERT_EQ(chunks.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(chunks[i].token, whole[i].token);
        EXPECT_EQ(chunks[i].frame, whole[i].frame);
        EXPECT_FLOAT_EQ(chunks[i].confidence, whole[i].confidence);
    }

    // A TDT head does not stream.
    velora_test::LogCapture log;
    velora::parakeet::LstmState s;
    int l = -1;
    EXPECT_EQ(velora::parakeet::decode_rnnt_greedy_streaming(parakeet_test::compact_model("tdt").host, enc.data(), 5,
                                                             k_d, s, l, 0, 1, chunks),
              VELORA_ERR_NOT_IMPLEMENTED);
}

TEST(ParakeetRnnt, StreamingCapKeepsTheCarry) {
    HandMade probe = hand_made("rnnt", {});
    // max_symbols 10 with never-blank logits stays within the cap; a hand-made carry survives a
    // failing chunk unchanged: force the cap with a joint that never advances (no per-frame limit).
    HandMade h = hand_made("rnnt", {{{8, 5.0f}}});
    auto &w = const_cast<HostDecoderWeights &>(h.w());
    w.max_symbols = 0;
    const std::vector<float> enc = h.frames({0, 0});
    velora::parakeet::LstmState carry;
    carry.reset(1, 16);
    carry.h[0][3] = 0.5f;
    int last = 8;
    std::vector<TdtToken> out;
    velora_test::LogCapture log;
    EXPECT_EQ(velora::parakeet::decode_rnnt_greedy_streaming(w, enc.data(), 2, k_d, carry, last, 0, 1, out),
              VELORA_ERR_BACKEND);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (1056)"));
    EXPECT_EQ(carry.h[0][3], 0.5f);
    EXPECT_EQ(last, 8);
    out.clear();
    EXPECT_EQ(velora::parakeet::decode_rnnt_greedy(w, enc.data(), 2, k_d, 1, out, nullptr), VELORA_ERR_BACKEND);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "parakeet decoder (rnnt): hit iteration cap (1056) — pathological logits or loop bug"));
    w.max_symbols = 10;
}

// The predictor graph against a double-precision LSTM step (gate order input, forget, cell, output).
TEST(ParakeetPredictor, StepMatchesTheHostLstm) {
    const ParakeetFixture &fx = parakeet_test::compact_fixture("tdt");
    const auto &m = parakeet_test::compact_model("tdt");
    const auto &p = m.host.predictor;
    const int H = p.hidden;
    velora::parakeet::PredGraph g;
    velora::parakeet::build_pred_graph(g, p, 1);
    ASSERT_TRUE(g.ready);
    velora::parakeet::LstmState in, out;
    in.reset(1, H);
    const std::vector<float> h0 = velora_test::random_values(H, 11), c0 = velora_test::random_values(H, 12);
    in.h[0] = h0;
    in.c[0] = c0;
    std::vector<float> scratch;
    const auto wx = fx.values("pred.lstm.0.Wx"), wh = fx.values("pred.lstm.0.Wh"), bias = fx.values("pred.lstm.0.bias");
    const auto embed = fx.values("pred.embed.weight");
    for (const int token : {-1, 3}) {
        SCOPED_TRACE(token);
        const float *h = velora::parakeet::predictor_step_ggml(p, g, token, in, out, scratch);
        ASSERT_NE(h, nullptr);
        std::vector<double> x(H, 0.0);
        if (token >= 0)
            for (int i = 0; i < H; ++i)
                x[i] = embed[static_cast<size_t>(token) * H + i];
        std::vector<double> gates(4 * H);
        for (int r = 0; r < 4 * H; ++r) {
            double s = bias[r];
            for (int i = 0; i < H; ++i)
                s += wx[static_cast<size_t>(r) * H + i] * x[i] + wh[static_cast<size_t>(r) * H + i] * h0[i];
            gates[r] = s;
        }
        auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        for (int i = 0; i < H; ++i) {
            const double c = sig(gates[H + i]) * c0[i] + sig(gates[i]) * std::tanh(gates[2 * H + i]);
            const double hv = sig(gates[3 * H + i]) * std::tanh(c);
            EXPECT_NEAR(out.c[0][i], c, 1e-5);
            EXPECT_NEAR(h[i], hv, 1e-5);
        }
    }
}

TEST(ParakeetConfidence, EntropyRule) {
    std::vector<float> one_hot(16, -1000.0f);
    one_hot[3] = 0.0f;
    EXPECT_NEAR(velora::parakeet::entropy_confidence(one_hot.data(), 16, std::log(16.0)), 1.0f, 1e-6);
    std::vector<float> uniform(16, 0.25f);
    EXPECT_NEAR(velora::parakeet::entropy_confidence(uniform.data(), 16, std::log(16.0)), 0.0f, 1e-6);
    EXPECT_EQ(velora::parakeet::entropy_confidence(uniform.data(), 1, 0.0), 1.0f);
}

void ctc_weights(HostDecoderWeights &w, int C, int D) {
    w.head_kind = 2;
    w.ctc_n_classes = C;
    w.ctc_blank = C - 1;
    w.blank_id = C - 1;
    w.ctc_d_enc = D;
    // Class c reads feature c: one-hot frames pick their class.
    w.ctc_w.assign(static_cast<size_t>(C) * D, 0.0f);
    for (int c = 0; c < C && c < D; ++c)
        w.ctc_w[static_cast<size_t>(c) * D + c] = 8.0f;
    w.ctc_b.assign(static_cast<size_t>(C), 0.0f);
}

std::vector<float> one_hot_frames(const std::vector<int> &classes, int D) {
    std::vector<float> enc(classes.size() * D, 0.0f);
    for (size_t t = 0; t < classes.size(); ++t)
        enc[t * D + static_cast<size_t>(classes[t])] = 1.0f;
    return enc;
}

// The CTC head's product runs through the packed kernel or the BLAS fallback: both give these tokens.
class ParakeetCtc : public velora_test::OnBothSgemmPaths {};
VELORA_ON_BOTH_SGEMM_PATHS(ParakeetCtc);

TEST_P(ParakeetCtc, CollapsesRepeatsAndBlanks) {
    const int C = 6, D = 8, blank = C - 1;
    HostDecoderWeights w;
    ctc_weights(w, C, D);
    struct Case {
        std::vector<int> frames;
        std::vector<Emitted> want;
    };
    const Case cases[] = {
        {{2, 2, blank, 2}, {{2, 0, 1}, {2, 3, 1}}},
        {{2, 2, 2}, {{2, 0, 1}}},
        {{1, 3, 3, blank, blank, 1}, {{1, 0, 1}, {3, 1, 1}, {1, 5, 1}}},
        {{blank, blank, blank}, {}},
    };
    for (const Case &c : cases) {
        const std::vector<float> enc = one_hot_frames(c.frames, D);
        std::vector<TdtToken> out;
        ASSERT_EQ(velora::parakeet::decode_ctc_greedy(w, enc.data(), static_cast<int>(c.frames.size()), D, 1, out),
                  VELORA_OK);
        EXPECT_EQ(strip(out), c.want);
        // The confidence is the class posterior at its first frame: e^8 / (e^8 + C - 1).
        for (const TdtToken &t : out)
            EXPECT_NEAR(t.confidence, std::exp(8.0) / (std::exp(8.0) + C - 1), 1e-5);
    }
    // A long recording's frames go to the product in blocks over the threads: the same tokens.
    std::vector<int> frames;
    for (int t = 0; t < 301; ++t)
        frames.push_back((t / 3) % 4 == 3 ? blank : (t / 7) % (C - 1));
    const std::vector<float> enc_long = one_hot_frames(frames, D);
    std::vector<TdtToken> one, four;
    ASSERT_EQ(velora::parakeet::decode_ctc_greedy(w, enc_long.data(), 301, D, 1, one), VELORA_OK);
    ASSERT_EQ(velora::parakeet::decode_ctc_greedy(w, enc_long.data(), 301, D, 4, four), VELORA_OK);
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(strip(one), strip(four));
    // More frames than one product takes at a time, on one thread and on four: every class and
    // confidence as in a short run.
    std::vector<int> many;
    std::vector<Emitted> want_many;
    for (int t = 0; t < 3001; ++t) {
        many.push_back((t / 5) % C);
        if (t % 5 == 0 && many.back() != blank) want_many.push_back({many.back(), t, 1});
    }
    const std::vector<float> enc_many = one_hot_frames(many, D);
    for (int threads : {1, 4}) {
        std::vector<TdtToken> got;
        ASSERT_EQ(velora::parakeet::decode_ctc_greedy(w, enc_many.data(), 3001, D, threads, got), VELORA_OK);
        EXPECT_EQ(strip(got), want_many) << threads;
        for (const TdtToken &t : got)
            EXPECT_NEAR(t.confidence, std::exp(8.0) / (std::exp(8.0) + C - 1), 1e-5);
    }

    velora_test::LogCapture log;
    std::vector<TdtToken> out;
    const std::vector<float> enc = one_hot_frames({1}, D);
    EXPECT_EQ(velora::parakeet::decode_ctc_greedy(w, enc.data(), 1, 4, 1, out), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got 4, expected 8)"));
    EXPECT_EQ(velora::parakeet::decode_ctc_greedy(w, enc.data(), 0, D, 1, out), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace
