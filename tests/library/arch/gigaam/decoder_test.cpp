// The gigaam host heads on hand-made weights: exact tokens and frames of greedy RNN-T (symbol budget
// per frame, all-blank input) and greedy CTC (collapse, blank, ties).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/gigaam/host_decoder.h"
#include "harness.h"

namespace {

using gigaam_test::ModelPtr;
using velora_test::GigaamFixture;
using velora_test::GigaamProfile;

// Put before a word to look up its vocabulary piece, as in k_mark + "hello".
const std::string k_mark = "\xE2\x96\x81";

// Parallel lists: frames[i] is the encoder frame at which ids[i] was emitted.
struct Decoded {
    std::vector<int32_t> ids, frames;
};

// Decodes T identical encoder frames with the fixture's weights. As the frames do not differ, a
// change of token along the way comes from the decoder's own state. A failed load is reported and
// gives an empty result, which keeps the null model from being used.
Decoded rnnt(const GigaamFixture &fx, const GigaamFixture::Options &o, int T) {
    ModelPtr m;
    EXPECT_EQ(gigaam_test::load_fixture(fx, o, m), VELORA_OK);
    Decoded d;
    if (m == nullptr) return d;
    const std::vector<float> enc(static_cast<size_t>(T) * m->hparams.d_model, 0.3f);
    EXPECT_EQ(velora::gigaam::decode_rnnt_greedy(m->host, m->hparams, enc.data(), T, 1, d.ids, d.frames), VELORA_OK);
    return d;
}

TEST(GigaamRnntDecoder, SymbolBudgetPerFrame) {
    GigaamProfile p = GigaamProfile::conformer();
    struct Case {
        int max_symbols;
        std::vector<int32_t> frames;
    };
    // With a budget of 1, frame 0 may emit only "hello" and "world" has to wait for frame 1.
    // Budgets of 2 and 10 leave room for both at frame 0.
    for (const Case &c : {Case{10, {0, 0}}, Case{1, {0, 1}}, Case{2, {0, 0}}}) {
        SCOPED_TRACE(c.max_symbols);
        p.max_symbols = c.max_symbols;
        const GigaamFixture fx(p);
        const Decoded d = rnnt(fx, fx.scripted_hello_world(), 6);
        EXPECT_EQ(d.ids, (std::vector<int32_t>{fx.piece_id(k_mark + "hello"), fx.piece_id(k_mark + "world")}));
        EXPECT_EQ(d.frames, c.frames);
    }
}

TEST(GigaamRnntDecoder, NeverBlankJointEmitsTheBudgetAtEveryFrame) {
    GigaamProfile p = GigaamProfile::conformer();
    p.max_symbols = 3;
    const GigaamFixture fx(p);
    GigaamFixture::Options o = fx.scripted_hello_world();
    // With the output weights at zero the scores equal the bias whatever the encoder and predictor
    // give. Piece "a" has 1 and the rest 0, so the blank never wins and only the budget ends a
    // frame: 4 frames * 3 symbols = 12 tokens.
    o.values["joint.out.weight"].assign(o.values["joint.out.weight"].size(), 0.0f);
    std::vector<float> bias(static_cast<size_t>(fx.vocab()), 0.0f);
    bias[static_cast<size_t>(fx.piece_id("a"))] = 1.0f;
    o.values["joint.out.bias"] = bias;
    const Decoded d = rnnt(fx, o, 4);
    EXPECT_EQ(d.ids, std::vector<int32_t>(12, fx.piece_id("a")));
    EXPECT_EQ(d.frames, (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}));
}

TEST(GigaamRnntDecoder, AllBlankGivesNoTokens) {
    const GigaamFixture fx(GigaamProfile::conformer());
    GigaamFixture::Options o = fx.scripted_hello_world();
    // The scripted bias stays in place, so each frame gets the same scores, with the blank on top.
    o.values["joint.out.weight"].assign(o.values["joint.out.weight"].size(), 0.0f);
    EXPECT_TRUE(rnnt(fx, o, 5).ids.empty());
}

TEST(GigaamCtcDecoder, CollapsesRepeatsDropsBlankAndBreaksTiesLow) {
    const GigaamFixture fx(GigaamProfile::conformer("ctc"));
    const int D = 32, V = fx.vocab();
    // The weights are V rows of D columns. The blank's row, the last, stays zero, so its score is
    // 0.5 at every frame: above the 0 of an idle class, below the 2 of a hot one.
    std::vector<float> w(static_cast<size_t>(D * V), 0.0f), b(static_cast<size_t>(V), 0.0f);
    for (int c = 0; c < D; ++c)
        w[static_cast<size_t>(c * D + c)] = 1.0f; // class c reads column c
    b[static_cast<size_t>(V - 1)] = 0.5f;         // the blank wins an empty frame
    GigaamFixture::Options o;
    o.values["head.ctc.weight"] = w;
    o.values["head.ctc.bias"] = b;
    ModelPtr m;
    ASSERT_EQ(gigaam_test::load_fixture(fx, o, m), VELORA_OK);
    // Builds one encoder row per entry of `hot`, with 2.0 in the listed columns and 0 elsewhere;
    // an empty entry is a blank frame.
    auto frames_of = [&](const std::vector<std::vector<int>> &hot) {
        std::vector<float> enc(hot.size() * D, 0.0f);
        for (size_t t = 0; t < hot.size(); ++t)
            for (int k : hot[t])
                enc[t * D + static_cast<size_t>(k)] = 2.0f;
        return enc;
    };
    struct Case {
        std::vector<std::vector<int>> hot;
        std::vector<int32_t> ids, frames;
    };
    const int a = 4;
    // In the first case frames 0 and 1 collapse into one token, and the blank at frame 2 lets the
    // same class count again at frame 3. In the last, classes 7 and 3 tie at 2.0 and the lower id
    // wins, then frame 1 repeats it and adds nothing.
    for (const Case &c : {Case{{{a}, {a}, {}, {a}}, {a, a}, {0, 3}}, Case{{{a}, {a}, {a}}, {a}, {0}},
                          Case{{{}, {}}, {}, {}}, Case{{{7, 3}, {3}}, {3}, {0}}}) {
        const std::vector<float> enc = frames_of(c.hot);
        Decoded d;
        ASSERT_EQ(velora::gigaam::decode_ctc_greedy(m->host, m->hparams, enc.data(), static_cast<int>(c.hot.size()),
                                                    d.ids, d.frames),
                  c.hot.empty() ? VELORA_ERR_INVALID_ARGUMENT : VELORA_OK);
        EXPECT_EQ(d.ids, c.ids);
        EXPECT_EQ(d.frames, c.frames);
    }
    // The bias is now one value short of the class count, which the decoder must refuse although
    // the frame itself is valid.
    m->host.ctc_b.pop_back();
    Decoded d;
    const std::vector<float> enc(static_cast<size_t>(D), 0.0f);
    EXPECT_EQ(velora::gigaam::decode_ctc_greedy(m->host, m->hparams, enc.data(), 1, d.ids, d.frames),
              VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace
