// Single-stream greedy decoding over a tiny step graph (next(t) = t + 1 for 0..5, next(6) = 1): the
// end, budget, position-cap and repetition stops, the abort poll before every step, and the kept
// tokens and cache position the family sees.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/decode/greedy_steps.h"
#include "tiny_table.h"

namespace {

using velora::decode::GreedyHooks;
using velora::decode::GreedyParams;
using velora::decode::StepDecoder;
using velora::decode::StepGraphIO;
using velora::decode::StopReason;

using decode_test::k_tiny_vocab;

// The tokens run 1 to 6 and round again, so 7 never comes from the table and serves below as an
// end token that is not reached.
int32_t next_token(int32_t t) { return t < 6 ? t + 1 : 1; }

class TinyGreedy : public ::testing::Test {
  public:
    StepDecoder decoder(int32_t n_past) {
        velora::decode::StepDecoderSetup setup;
        setup.tag = "tiny run";
        setup.family = "tiny";
        setup.per_step = true;
        setup.fresh_ctx_bytes = 1u << 20;
        velora::decode::StepDecoderHooks hooks;
        // The graph is built anew for each step, which makes pasts a record of both the number of
        // steps and their positions.
        hooks.build_fresh = [this](ggml_context *ctx, int32_t past) {
            pasts.push_back(past);
            ggml_cgraph *gf = ggml_new_graph(ctx);
            StepGraphIO io;
            io.token = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
            ggml_set_input(io.token);
            // Row t of the table holds the scores after token t, so looking up the row is the
            // whole model and its arg-max is the next token.
            io.logits = ggml_get_rows(ctx, trans, io.token);
            io.best = ggml_argmax(ctx, io.logits);
            // Marked as outputs, both tensors keep their memory after the run, when the chosen
            // token is read from them.
            ggml_set_output(io.logits);
            ggml_set_output(io.best);
            ggml_build_forward_expand(gf, io.best);
            io.graph = gf;
            return io;
        };
        return StepDecoder(session, setup, hooks, n_past);
    }

    // Members are initialised in the order they are declared: the table has to come before the
    // session reference and the tensor pointer taken from it.
    decode_test::TinyTable table{next_token};
    velora::SessionCore &session = table.session;
    ggml_tensor *trans = table.trans;
    std::vector<int32_t> pasts; // the position of every step fed
};

TEST_F(TinyGreedy, StopsAtTheEndTokenTheBudgetTheCapOrARepeat) {
    struct Case {
        const char *name;
        int32_t first, end, budget, cap;
        bool guard;
        std::vector<int32_t> tokens;
        StopReason reason;
        // The first token is given and not computed, so the steps count only the tokens fed to the
        // graph. For the repeating block, 65 steps choose 65 more tokens, 66 in all or eleven
        // rounds of six, and a single round is left in the result.
        int32_t steps;
    };
    const std::vector<int32_t> block{1, 2, 3, 4, 5, 6};
    const Case cases[] = {
        {"end token", 1, 4, INT32_MAX, 100, false, {1, 2, 3}, StopReason::end_token, 3},
        {"first is the end", 4, 4, INT32_MAX, 100, false, {}, StopReason::end_token, 0},
        // The token chosen after the last kept one is fed no further.
        {"budget", 1, 7, 3, 100, false, {1, 2, 3}, StopReason::budget, 3},
        {"budget of one", 3, 7, 1, 100, false, {3}, StopReason::budget, 1},
        {"an end token chosen past the budget", 1, 4, 3, 100, false, {1, 2, 3}, StopReason::budget, 3},
        // Positions 1, 2, 3 are fed; the token kept at position 4 is not.
        {"position cap", 1, 7, INT32_MAX, 4, false, {1, 2, 3, 4}, StopReason::budget, 3},
        {"repeating block", 1, 7, INT32_MAX, 200, true, block, StopReason::repetition, 65},
        {"guard off runs to the cap",
         1,
         7,
         INT32_MAX,
         11,
         false,
         {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5},
         StopReason::budget,
         10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pasts.clear();
        StepDecoder d = decoder(1);
        GreedyParams p;
        p.end_token = c.end;
        p.token_budget = c.budget;
        p.position_cap = c.cap;
        p.repetition_guard = c.guard;
        p.tag = "tiny run";
        std::vector<int32_t> tokens;
        StopReason reason = StopReason::end_token;
        ASSERT_EQ(velora::decode::run_greedy_steps(session, d, p, GreedyHooks{}, c.first, tokens, reason), VELORA_OK);
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(static_cast<int32_t>(pasts.size()), c.steps);
        // The decoder starts at position 1 and must move on by exactly one per step.
        for (size_t i = 0; i < pasts.size(); ++i)
            EXPECT_EQ(pasts[i], static_cast<int32_t>(i) + 1);
    }
}

TEST_F(TinyGreedy, TheFamilyChoosesAndSeesEveryKeptToken) {
    StepDecoder d = decoder(2);
    velora::decode::EncDecKvCache cache;
    GreedyParams p;
    p.end_token = 7;
    p.position_cap = 8;
    GreedyHooks hooks;
    std::vector<int32_t> seen, cache_pasts;
    // Skips one: the family's choice, not the graph's arg-max, is fed back.
    hooks.choose = [&](const StepGraphIO &io) {
        // The graph proposes 2, 4 and 6 after 1, 3 and 5; adding one gives 3, 5 and then 7, the
        // end token.
        int32_t best = 0;
        ggml_backend_tensor_get(io.best, &best, 0, sizeof best);
        cache_pasts.push_back(cache.n_past[0]);
        return best + 1 < k_tiny_vocab ? best + 1 : 0;
    };
    hooks.kept = [&](int32_t t) { seen.push_back(t); };
    // The token already in the list must stay: the run appends, and the kept hook hears only of
    // its own tokens.
    std::vector<int32_t> tokens{9};
    StopReason reason = StopReason::budget;
    ASSERT_EQ(velora::decode::run_greedy_steps(session, d, p, hooks, 1, tokens, reason, &cache), VELORA_OK);
    EXPECT_EQ(tokens, (std::vector<int32_t>{9, 1, 3, 5}));
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 3, 5}));
    EXPECT_EQ(reason, StopReason::end_token);
    // The decoder starts at 2, yet the first choice already sees 3: the cache position moves on
    // after a step and before the family chooses.
    EXPECT_EQ(cache_pasts, (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(cache.n_past[1], 5);
}

TEST_F(TinyGreedy, AbortIsPolledBeforeEveryStep) {
    struct Case {
        int answer_true_at; // the poll that first answers true
        size_t tokens;
    };
    for (const Case c : {Case{1, 0}, Case{3, 2}}) {
        pasts.clear();
        // The session is shared by the cases, and the first one leaves it aborted.
        session.aborted = false;
        int polls = 0;
        // The callback is a plain function pointer, so its lambda can capture nothing and reaches
        // the counter through the user data.
        struct Ctx {
            int *polls;
            int at;
        } ctx{&polls, c.answer_true_at};
        session.abort_callback = [](void *u) {
            Ctx *x = static_cast<Ctx *>(u);
            return ++*x->polls >= x->at;
        };
        session.abort_user_data = &ctx;
        StepDecoder d = decoder(1);
        GreedyParams p;
        p.end_token = 7;
        p.position_cap = 100;
        std::vector<int32_t> tokens;
        StopReason reason = StopReason::end_token;
        EXPECT_EQ(velora::decode::run_greedy_steps(session, d, p, GreedyHooks{}, 1, tokens, reason),
                  VELORA_ERR_ABORTED);
        EXPECT_TRUE(session.aborted);
        // A token is kept only once the poll before its step has passed. Stopped at the first
        // poll, even the given token is missing; stopped at the third, 1 and 2 are kept and the 3
        // already chosen is not.
        EXPECT_EQ(tokens.size(), c.tokens);
        EXPECT_EQ(pasts.size(), c.tokens);
    }
    // The user data points at a local of the last case, so the callback must not stay installed.
    session.abort_callback = nullptr;
}

} // namespace
