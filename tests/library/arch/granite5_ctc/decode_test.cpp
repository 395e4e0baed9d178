// Greedy CTC over hand-made logits, the whitespace of the full text and the untimed result.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite5_ctc/run.h"
#include "harness.h"

namespace {

namespace g5 = velora::granite5_ctc;

// Feeds small hand-written logit tables to the greedy collapse and checks ids, first frames and
// probabilities, then covers the helpers that turn tokens into a result. The class count here
// fixes the row width that the table builder writes and the collapse reads, so the two must agree.
// The last test needs a loaded vocabulary, because it maps real piece ids back to text and
// rebuilds the result on the same session to show that old contents are cleared.
constexpr int k_vocab = 4; // 0 blank, 1 "a", 2 "b", 3 "c"

// One frame per entry: the class given the logit 2, every other 0 (a negative entry: a tie of both
// -entry and -entry + 1 at 2).
std::vector<float> frames_of(const std::vector<int> &best) {
    std::vector<float> l;
    for (int b : best) {
        std::vector<float> row(k_vocab, 0.0f);
        if (b >= 0) {
            row[static_cast<size_t>(b)] = 2.0f;
        } else {
            // An entry of -1 ties classes 1 and 2, and -2 ties 2 and 3. Entries must stay within
            // -2 to 3 to remain inside the row, and a tie with the blank can't be written, since
            // -0 is 0.
            row[static_cast<size_t>(-b)] = 2.0f;
            row[static_cast<size_t>(-b + 1)] = 2.0f;
        }
        l.insert(l.end(), row.begin(), row.end());
    }
    return l;
}

struct CollapseCase {
    const char *name;
    std::vector<int> best;
    std::vector<int32_t> ids;
    // The frame where each kept token's run begins, not where it ends.
    std::vector<int32_t> frames;
};

TEST(Granite5CtcDecode, GreedyCollapseCases) {
    // Equal neighbours merge into one token, and a blank between them separates them. For 1 1 0 1
    // 2 2 the runs start at frames 0, 3 and 4 and give ids 1, 1, 2.
    const CollapseCase cases[] = {
        {"all blank", {0, 0, 0}, {}, {}},
        {"a a blank a b b", {1, 1, 0, 1, 2, 2}, {1, 1, 2}, {0, 3, 4}},
        {"repeat without blank once", {3, 3, 3}, {3}, {0}},
        {"tie takes the lower id", {-1, 0, -2}, {1, 2}, {0, 2}},
        {"blank first and last", {0, 2, 0}, {2}, {1}},
    };
    // Every chosen class scores 2 against 0 elsewhere (a tie: 2 twice): its softmax probability.
    const double p1 = std::exp(2.0) / (std::exp(2.0) + 3.0), p2 = std::exp(2.0) / (2 * std::exp(2.0) + 2.0);
    // With e^2 about 7.389, a clear winner has 7.389 / 10.389 = 0.711 and a tied one 7.389 /
    // 16.778 = 0.440. The frames within each run are identical, so these cases don't show which
    // frame of a run supplies the probability.
    for (const CollapseCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> logits = frames_of(c.best);
        // Starts with a stale token that the call has to drop. Without it the all-blank case would
        // pass even if nothing were cleared.
        std::vector<g5::CtcToken> out = {{9, 1.0f, 9}};
        g5::ctc_greedy_collapse(logits.data(), static_cast<int>(c.best.size()), k_vocab, 0, out);
        ASSERT_EQ(out.size(), c.ids.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].id, c.ids[i]);
            EXPECT_EQ(out[i].frame, c.frames[i]);
            // The expected start frame leads back to the entry it came from, whose sign tells
            // which probability applies.
            const bool tie = c.best[static_cast<size_t>(c.frames[i])] < 0;
            EXPECT_NEAR(out[i].p, tie ? p2 : p1, 1e-6);
        }
    }
}

// Null logits and a frame count of zero each empty a list that held an old token, and a class
// count of zero yields no tokens either.
TEST(Granite5CtcDecode, NothingToCollapse) {
    const std::vector<float> logits = frames_of({1, 2});
    std::vector<g5::CtcToken> out = {{9, 1.0f, 9}};
    g5::ctc_greedy_collapse(nullptr, 2, k_vocab, 0, out);
    EXPECT_TRUE(out.empty());
    out = {{9, 1.0f, 9}};
    g5::ctc_greedy_collapse(logits.data(), 0, k_vocab, 0, out);
    EXPECT_TRUE(out.empty());
    g5::ctc_greedy_collapse(logits.data(), 2, 0, 0, out);
    EXPECT_TRUE(out.empty());
}

// Blanks at both ends vanish and inner runs shrink to one, while a control character such as \x01
// is kept. That literal is split in two because "\x01b" would be read as the single hex escape
// 0x1b.
TEST(Granite5CtcDecode, WhitespaceRunsBecomeOneBlank) {
    const struct {
        const char *raw;
        const char *full;
    } cases[] = {
        {"  word\t\tsecond \n", "word second"},
        {"\r\nleading", "leading"},
        {"a\x01"
         "b",
         "a\x01"
         "b"},
        {"", ""},
        {" \t ", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(g5::collapse_whitespace(c.raw), c.full) << c.raw;
}

// 24000 samples at 16000 per second make 1500 ms. A sample rate of zero gives 0 instead of a
// division by zero.
TEST(Granite5CtcDecode, DurationInMilliseconds) {
    velora::granite5_ctc::Granite5CtcHParams hp;
    hp.frontend.sample_rate = 16000;
    EXPECT_EQ(g5::duration_ms(hp, 24000), 1500);
    hp.frontend.sample_rate = 0;
    EXPECT_EQ(g5::duration_ms(hp, 24000), 0);
}

TEST(Granite5CtcDecode, ResultHoldsTokensTextsAndOneSegment) {
    const velora_test::Granite5CtcFixture fx(velora_test::Granite5CtcProfile::tiny());
    granite5_ctc_test::ModelPtr m;
    ASSERT_EQ(granite5_ctc_test::load_fixture(fx, {}, m, true), VELORA_OK);
    granite5_ctc_test::SessionPtr s = granite5_ctc_test::session_of(*m);
    ASSERT_NE(s, nullptr);
    // The three bytes are U+2581, the mark SentencePiece puts at the start of a word. It becomes a
    // blank in the text, and the full text has none in front.
    const int32_t hello = fx.piece_id("\xE2\x96\x81hello"), world = fx.piece_id("\xE2\x96\x81world");
    g5::build_result(*s, m->vocab, {{hello, 0.75f, 0}, {world, 0.5f, 3}}, 1500);
    // A reference, so the checks after the second build_result see the session's new state.
    const velora_session::ResultSet &r = s->result;
    EXPECT_TRUE(r.result_valid);
    EXPECT_EQ(r.full_text, "hello world");
    EXPECT_EQ(r.raw_text, m->vocab.decode(std::vector<int32_t>{hello, world}));
    ASSERT_EQ(r.tokens.size(), 2u);
    EXPECT_EQ(r.tokens[0].id, hello);
    EXPECT_EQ(r.tokens[0].text, m->vocab.decode(&hello, 1));
    EXPECT_FLOAT_EQ(r.tokens[1].p, 0.5f);
    // The second token came from frame 3, yet its times stay 0 and its word index -1: only the
    // segment is timed, from the duration passed in.
    EXPECT_EQ(r.tokens[1].t0_ms, 0);
    EXPECT_EQ(r.tokens[1].t1_ms, 0);
    EXPECT_EQ(r.tokens[1].word, -1);
    EXPECT_TRUE(r.words.empty());
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t0_ms, 0);
    EXPECT_EQ(r.segments[0].t1_ms, 1500);
    EXPECT_EQ(r.segments[0].n_tokens, 2);
    EXPECT_EQ(r.timestamp_kind, VELORA_TIMESTAMPS_NONE);

    // No tokens: a successful decode that holds no result, the earlier one cleared.
    g5::build_result(*s, m->vocab, {}, 1500);
    EXPECT_FALSE(r.result_valid);
    EXPECT_TRUE(r.tokens.empty());
    EXPECT_TRUE(r.segments.empty());
    EXPECT_EQ(r.full_text, "");
    EXPECT_EQ(r.raw_text, "");
}

} // namespace
