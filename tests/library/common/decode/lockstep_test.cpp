// The lockstep batch decoder over a tiny greedy decoder graph: streams ending on their own,
// window growth, budget and cap stops, the repetition guard, a family's token choice over passes, abort
// and refused graphs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/decode/lockstep.h"
#include "ggml-cpu.h"
#include "sched_graph.h"
#include "support/log_capture.h"

namespace {

// Runs the lockstep batch decoder on a graph whose next token can be worked out by hand, then
// checks the token lists, stop reasons, step count and window sizes that come back. `weights`
// fixes the stream count and the tables first; `run` then gives the decoder a hook that calls
// `build`, which records the requested window and returns a new graph over those tables. What a
// run leaves in the graph's inputs and probe can be read afterwards, because contexts and buffers
// live until teardown.
constexpr int32_t k_vocab = 8;
constexpr int32_t k_end = 7;

// next(t) = t + 1 for 0..5, next(6) = 1; the end token wins once slope x position + the stream's bias
// exceeds 1. The graph also turns the mask into a softmax probe so that tests can see it.
class TinyDecoder : public ::testing::Test {
  public:
    void SetUp() override {
        cpu = ggml_backend_cpu_init();
        ASSERT_NE(cpu, nullptr);
        sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, false);
    }
    void TearDown() override {
        ggml_backend_sched_free(sched);
        for (ggml_backend_buffer_t b : buffers)
            ggml_backend_buffer_free(b);
        for (ggml_context *c : contexts)
            ggml_free(c);
        ggml_backend_free(cpu);
    }

    // Holds tensor and graph headers only, since no_alloc is true; the data comes from `allocate`
    // or from the scheduler. The count is a hard limit, so adding tensors in `build` may need a
    // larger one.
    ggml_context *new_context(size_t n_tensors) {
        contexts.push_back(ggml_init({ggml_tensor_overhead() * n_tensors + ggml_graph_overhead(), nullptr, true}));
        return contexts.back();
    }
    void allocate(ggml_context *c) { buffers.push_back(ggml_backend_alloc_ctx_tensors(c, cpu)); }

    // The three tables are summed into the logits. With slope 0.095 and bias 0.55 the end column
    // scores 0.93 at position 4 and 1.025 at position 5, where it beats the successor's 1. `cap`
    // is the number of positions that can be looked up.
    void weights(int32_t n_streams, int32_t cap, float slope, const std::vector<float> &bias) {
        n = n_streams;
        ggml_context *c = new_context(4);
        trans = ggml_new_tensor_2d(c, GGML_TYPE_F32, k_vocab, k_vocab);
        pos_bias = ggml_new_tensor_2d(c, GGML_TYPE_F32, k_vocab, cap);
        stream_bias = ggml_new_tensor_2d(c, GGML_TYPE_F32, k_vocab, n_streams);
        allocate(c);
        std::vector<float> t(k_vocab * k_vocab, 0.0f), p(static_cast<size_t>(k_vocab * cap), 0.0f),
            b(static_cast<size_t>(k_vocab * n_streams), 0.0f);
        for (int32_t tok = 0; tok < k_vocab; ++tok)
            t[static_cast<size_t>(tok * k_vocab + (tok < 6 ? tok + 1 : 1))] = 1;
        for (int32_t pos = 0; pos < cap; ++pos)
            p[static_cast<size_t>(pos * k_vocab + k_end)] = slope * pos;
        for (int32_t r = 0; r < n_streams; ++r)
            b[static_cast<size_t>(r * k_vocab + k_end)] = bias[static_cast<size_t>(r)];
        ggml_backend_tensor_set(trans, t.data(), 0, ggml_nbytes(trans));
        ggml_backend_tensor_set(pos_bias, p.data(), 0, ggml_nbytes(pos_bias));
        ggml_backend_tensor_set(stream_bias, b.data(), 0, ggml_nbytes(stream_bias));
    }

    // The inputs get a buffer of their own instead of scheduler memory, so their contents last
    // between steps and can be read after the run. `fail_build_at` counts from 1, because the
    // window is recorded before the comparison; the default 0 therefore never matches.
    velora_status build(int32_t n_kv, velora::EncDecStepIO &io) {
        windows.push_back(n_kv);
        if (fail_build_at == static_cast<int>(windows.size())) return fail_status;
        ggml_context *in = new_context(6);
        io.tokens = ggml_new_tensor_1d(in, GGML_TYPE_I32, n);
        io.positions = ggml_new_tensor_1d(in, GGML_TYPE_I32, n);
        io.kv_rows = ggml_new_tensor_1d(in, GGML_TYPE_I64, n);
        io.mask = ggml_new_tensor_2d(in, GGML_TYPE_F16, n_kv, n);
        ggml_tensor *zeros = ggml_new_tensor_2d(in, GGML_TYPE_F32, n_kv, n);
        allocate(in);
        // Gives `zeros` its value: it is not part of `io`, so the decoder cannot fill it.
        ggml_backend_buffer_clear(buffers.back(), 0);
        kv_rows = io.kv_rows;

        ggml_context *g = new_context(32);
        ggml_tensor *logits = ggml_add(
            g, ggml_add(g, ggml_get_rows(g, trans, io.tokens), ggml_get_rows(g, pos_bias, io.positions)), stream_bias);
        io.out_tokens = ggml_argmax(g, logits);
        // A softmax over zeros spreads the weight evenly over the visible columns: with twelve
        // visible, each of them reads 1/12 and a hidden one reads 0.
        probe = ggml_soft_max_ext(g, zeros, io.mask, 1.0f, 0.0f);
        ggml_set_name(io.out_tokens, "next_tokens");
        ggml_set_name(probe, "mask_probe");
        ggml_set_output(io.out_tokens);
        ggml_set_output(probe);
        io.graph = ggml_new_graph(g);
        ggml_build_forward_expand(io.graph, io.out_tokens);
        ggml_build_forward_expand(io.graph, probe);
        ggml_backend_sched_reset(sched);
        if (!velora::alloc_sched_graph(sched, io.graph, "tiny", 0, n_kv)) return VELORA_ERR_OUT_OF_MEMORY;
        // Cleared after allocation, so the graph itself stays complete and just the handle in `io`
        // is absent.
        if (drop_mask) io.mask = nullptr;
        return VELORA_OK;
    }

    // The prompt hook ignores the stream index, so the streams share their start tokens. Leaving
    // out `start` gives the single token 0, whereas an explicit {} gives an empty prompt.
    velora_status run(int32_t window, int32_t budget, int32_t cap, const std::vector<uint8_t> &active,
                      const std::vector<int32_t> &start = {0}) {
        velora::decode::LockstepHooks hooks;
        hooks.build = [this](int32_t n_kv, velora::EncDecStepIO &io) { return build(n_kv, io); };
        hooks.prompt_token = [&start](int32_t, int32_t j) { return start[static_cast<size_t>(j)]; };
        velora::decode::LockstepDecoder decoder(&session, sched, {n, window, cap, k_end, true}, hooks);
        return decoder.decode(static_cast<int32_t>(start.size()), budget, active, lists, &steps, &reasons);
    }

    std::vector<float> probe_values() {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(probe)));
        ggml_backend_tensor_get(probe, v.data(), 0, ggml_nbytes(probe));
        return v;
    }

    ggml_backend_t cpu = nullptr;
    ggml_backend_sched_t sched = nullptr;
    std::vector<ggml_context *> contexts;
    std::vector<ggml_backend_buffer_t> buffers;
    ggml_tensor *trans = nullptr, *pos_bias = nullptr, *stream_bias = nullptr, *probe = nullptr, *kv_rows = nullptr;
    int32_t n = 1;
    std::vector<int32_t> windows;
    int fail_build_at = 0;
    velora_status fail_status = VELORA_OK;
    bool drop_mask = false;

    velora_session session;
    std::vector<std::vector<int32_t>> lists;
    int32_t steps = -5;
    std::vector<int32_t> reasons = {-5};
};

using List = std::vector<int32_t>;

// The end score passes 1 at position 11 for stream 0 (0.095 x 11 = 1.045) and at position 5 for
// stream 1, which gives 11 and 5 tokens. The end token is not listed, but its step counts, hence
// 12. Positions 4 and 8 are the first that overflow windows of 4 and 8.
TEST_F(TinyDecoder, StreamsEndOnTheirOwnAndTheWindowGrows) {
    weights(2, 32, 0.095f, {0.0f, 0.55f});
    ASSERT_EQ(run(4, 20, 32, {1, 1}), VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5}));
    EXPECT_EQ(lists[1], (List{1, 2, 3, 4, 5}));
    EXPECT_EQ(reasons, (List{velora::k_stop_end_token, velora::k_stop_end_token}));
    EXPECT_EQ(steps, 12);
    EXPECT_EQ(windows, (List{4, 8, 16}));

    // The last step ran at position 11: twelve visible columns in a window of sixteen.
    const std::vector<float> p = probe_values();
    ASSERT_EQ(p.size(), 32u);
    for (size_t row = 0; row < 2; ++row)
        for (size_t col = 0; col < 16; ++col)
            EXPECT_NEAR(p[row * 16 + col], col < 12 ? 1.0f / 12 : 0.0f, 1e-3f) << row << "," << col;
    // Both rows read 11 although stream 1 ended at position 5: a finished stream keeps moving
    // through the positions with the batch.
    std::vector<int64_t> rows(2);
    ggml_backend_tensor_get(kv_rows, rows.data(), 0, sizeof(int64_t) * 2);
    EXPECT_EQ(rows, (std::vector<int64_t>{11, 11}));
}

TEST_F(TinyDecoder, EncDecStepLoopDecodesFromTheStartTokens) {
    weights(2, 32, 0.095f, {0.0f, 0.55f});
    auto step = [this](int32_t n_kv, velora::EncDecStepIO &io) { return build(n_kv, io); };
    const int32_t start[] = {0};
    ASSERT_EQ(velora::run_batched_encdec_step_loop(&session, sched, step, start, 1, 4, 20, 32, k_end, 2, {1, 1}, lists,
                                                   &steps, &reasons),
              VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5}));
    EXPECT_EQ(lists[1], (List{1, 2, 3, 4, 5}));
    EXPECT_EQ(reasons, (List{velora::k_stop_end_token, velora::k_stop_end_token}));
    EXPECT_EQ(steps, 12);
    EXPECT_EQ(windows, (List{4, 8, 16}));
    EXPECT_EQ(velora::run_batched_encdec_step_loop(&session, sched, step, nullptr, 1, 4, 20, 32, k_end, 2, {1, 1},
                                                   lists, &steps, &reasons),
              VELORA_ERR_INVALID_ARGUMENT);
}

TEST_F(TinyDecoder, ChoiceHookDecidesAndALaterPassKeepsTheGrownGraph) {
    weights(2, 32, 0.0f, {0.0f, 0.0f});
    velora::decode::LockstepHooks hooks;
    hooks.build = [this](int32_t n_kv, velora::EncDecStepIO &io) { return build(n_kv, io); };
    hooks.prompt_token = [](int32_t, int32_t) { return 0; };
    std::vector<std::vector<uint8_t>> seen;
    // Stream 0 keeps the graph's arg-max that `next` arrives with; stream 1 ends after three tokens.
    hooks.choose = [&](bool, const std::vector<uint8_t> &open, std::vector<int32_t> &next) {
        seen.push_back(open);
        // A chosen token joins its list after this hook has run, so the fourth call is the first
        // to find three tokens here. The second pass relies on `decode` starting with emptied
        // lists; leftovers would shift this point.
        if (open[1] && lists[1].size() == 3) next[1] = k_end;
    };
    velora::decode::LockstepDecoder decoder(&session, sched, {2, 4, 32, k_end, false}, hooks);
    for (int pass = 0; pass < 2; ++pass) {
        seen.clear();
        ASSERT_EQ(decoder.decode(1, 6, {1, 1}, lists, &steps, &reasons), VELORA_OK) << pass;
        EXPECT_EQ(lists[0], (List{1, 2, 3, 4, 5, 6})) << pass;
        EXPECT_EQ(lists[1], (List{1, 2, 3})) << pass;
        EXPECT_EQ(reasons, (List{velora::k_stop_budget, velora::k_stop_end_token})) << pass;
        EXPECT_EQ(steps, 6) << pass;
        ASSERT_EQ(seen.size(), 6u) << pass;
        EXPECT_EQ(seen.front(), (std::vector<uint8_t>{1, 1})) << pass;
        EXPECT_EQ(seen.back(), (std::vector<uint8_t>{1, 0})) << pass;
        // The window grew once, in the first pass; the second pass steps through the same graph.
        EXPECT_EQ(windows, (List{4, 8})) << pass;
        EXPECT_EQ(decoder.window(), 8) << pass;
    }
}

// The step that feeds the last start token already yields the first output token, so three start
// tokens and a budget of one take three steps, not four.
TEST_F(TinyDecoder, BudgetOfOneKeepsOnlyThePrefillToken) {
    weights(2, 16, 0.0f, {0.0f, 0.0f});
    ASSERT_EQ(run(4, 1, 16, {1, 1}, {0, 3, 5}), VELORA_OK);
    // The last start token is 5, whose successor is 6.
    EXPECT_EQ(lists[0], (List{6}));
    EXPECT_EQ(lists[1], (List{6}));
    EXPECT_EQ(reasons, (List{velora::k_stop_budget, velora::k_stop_budget}));
    EXPECT_EQ(steps, 3);
}

// Positions 0 to 3 fill the cap, so four tokens come out long before the budget of 20. Running
// into the cap is reported as a budget stop, and no larger window is requested.
TEST_F(TinyDecoder, CapEqualToTheWindowStopsDecodingThere) {
    weights(1, 4, 0.0f, {0.0f});
    ASSERT_EQ(run(4, 20, 4, {1}), VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3, 4}));
    EXPECT_EQ(reasons, (List{velora::k_stop_budget}));
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(windows, (List{4}));
}

// A stream whose flag is 0 counts as ended from the start: its reason is the end token although
// the graph never chose one.
TEST_F(TinyDecoder, InactiveStreamsCarryTheEndToken) {
    weights(2, 16, 0.0f, {0.0f, 0.0f});
    ASSERT_EQ(run(4, 3, 16, {1, 0}), VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3}));
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(reasons, (List{velora::k_stop_budget, velora::k_stop_end_token}));
}

// The cycle 1..6 runs to 66 tokens, eleven blocks, before the guard stops it; ten repeats are then
// cut and one block stays. Budget 100 and cap 128 lie beyond that point, so neither can end the
// run first.
TEST_F(TinyDecoder, RepeatingStreamIsStoppedAndCut) {
    weights(1, 128, 0.0f, {0.0f});
    velora_test::LogCapture log;
    ASSERT_EQ(run(8, 100, 128, {1}), VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(reasons, (List{velora::k_stop_repetition}));
    EXPECT_EQ(steps, 66);
    EXPECT_TRUE(log.contains("batched decode: output began repeating a 6-token block"));
}

// Forty tokens are six blocks of six plus four, short of the 66 at which the guard acts in the
// test above. The trim removes five blocks, 30 tokens, and keeps the first block and the
// unfinished one.
TEST_F(TinyDecoder, BudgetStopTrimsARepeatingTail) {
    weights(1, 64, 0.0f, {0.0f});
    velora_test::LogCapture log;
    ASSERT_EQ(run(8, 40, 64, {1}), VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3, 4, 5, 6, 1, 2, 3, 4}));
    EXPECT_EQ(reasons, (List{velora::k_stop_budget}));
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING,
                        "batched decode: dropped 30 tokens of a repeating 6-token block at the budget stop"));
}

TEST_F(TinyDecoder, AbortLeavesStepsAndReasonsUntouched) {
    weights(1, 32, 0.0f, {0.0f});
    int polls = 0;
    // The lambda captures nothing, so the counter travels through the user data. The fourth poll
    // asks to stop, and the tokens of the three finished steps stay in the list.
    session.abort_callback = [](void *u) { return ++*static_cast<int *>(u) == 4; };
    session.abort_user_data = &polls;
    EXPECT_EQ(run(4, 20, 32, {1}), VELORA_ERR_ABORTED);
    EXPECT_TRUE(session.aborted);
    EXPECT_EQ(lists[0], (List{1, 2, 3}));
    EXPECT_EQ(steps, -5);
    EXPECT_EQ(reasons, (List{-5}));
}

TEST_F(TinyDecoder, GraphAllocationFailureWhileGrowing) {
    weights(1, 32, 0.0f, {0.0f});
    // Build 1 makes the window of 4 and build 2 is the growth to 8 at position 4, so this failure
    // strikes in mid-run.
    fail_build_at = 2;
    fail_status = VELORA_ERR_OUT_OF_MEMORY;
    velora_test::LogCapture log;
    EXPECT_EQ(run(4, 20, 32, {1}), VELORA_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "batched decode: step graph allocation failed \xE2\x80\x94 out of memory. "
                                          "Lower velora_session_params.n_ctx or the batch size."));
    EXPECT_EQ(steps, -5);

    fail_build_at = 1;
    fail_status = VELORA_ERR_UNSUPPORTED_VARIANT; // the first build's status passes through
    // `fail_build_at` is compared with the length of this list, which must be empty again for 1 to
    // mean the first build.
    windows.clear();
    EXPECT_EQ(run(4, 20, 32, {1}), VELORA_ERR_UNSUPPORTED_VARIANT);
}

TEST_F(TinyDecoder, StepGraphWithoutItsInputsIsRefused) {
    weights(1, 32, 0.0f, {0.0f});
    drop_mask = true;
    velora_test::LogCapture log;
    EXPECT_EQ(run(4, 20, 32, {1}), VELORA_ERR_BACKEND);
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 1u);
}

TEST_F(TinyDecoder, BadShapesAreRefusedBeforeAnyStep) {
    weights(2, 32, 0.0f, {0.0f, 0.0f});
    velora_test::LogCapture log;
    EXPECT_EQ(run(4, 20, 32, {1}), VELORA_ERR_INVALID_ARGUMENT);              // fewer flags than streams
    EXPECT_EQ(run(4, 20, 32, {1, 1}, {}), VELORA_ERR_INVALID_ARGUMENT);       // no start tokens
    EXPECT_EQ(run(0, 20, 32, {1, 1}), VELORA_ERR_INVALID_ARGUMENT);           // empty window
    EXPECT_EQ(run(8, 20, 4, {1, 1}), VELORA_ERR_INVALID_ARGUMENT);            // cap below the window
    EXPECT_EQ(run(2, 20, 2, {1, 1}, {0, 1, 2}), VELORA_ERR_INVALID_ARGUMENT); // start tokens past the cap
    n = 0;
    EXPECT_EQ(run(4, 20, 32, {}), VELORA_ERR_INVALID_ARGUMENT);
    // No window was recorded, so the checks come ahead of the first call to the build hook.
    EXPECT_TRUE(windows.empty());
}

} // namespace
