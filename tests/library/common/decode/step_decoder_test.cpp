// The single-stream step decoder over a tiny greedy decoder graph: the reusable graph's window
// growing by powers of two up to its cap with the F16 mask kept, the fresh graph per step with its
// F32 masks, the phase timings, and refused graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/decode/step_decoder.h"
#include "ggml-cpu.h"
#include "support/log_capture.h"

namespace {

using velora::decode::StepDecoder;
using velora::decode::StepDecoderHooks;
using velora::decode::StepDecoderSetup;
using velora::decode::StepGraphIO;
using velora::decode::StepPhase;

// Steps a single stream through a one-hot transition table and checks both routes of the step
// decoder: a graph kept until its window must grow, and a new graph for each step. `decoder` wires
// the two build hooks and the timing hook to the fixture, and `steps` feeds each chosen token back
// in as the next input. The hooks log windows, past lengths and phases, so a test can tell when a
// graph was built. Mask probes and the `cache` tensor show what a step uploaded and stored.
constexpr int32_t k_vocab = 8;
constexpr int32_t k_positions = 32;
constexpr int32_t k_cross = 6;
constexpr float k_masked = -1e9f;

// The floor is doubled until it covers the need: 64 becomes 128, 256, then 512 for a need of 448.
// A floor of 0 still has to work although doubling it gets nowhere; the case with need 3 expects
// 4.
TEST(PowerOfTwoWindow, SmallestDoublingOfTheFloor) {
    struct Case {
        int32_t floor, need, window;
    };
    const Case cases[] = {
        {256, 4, 256}, {256, 256, 256}, {256, 257, 512}, {256, 1000, 1024}, {64, 448, 512}, {0, 3, 4}, {1, 1, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(velora::decode::power_of_two_window(c.floor, c.need), c.window) << c.floor << " " << c.need;
    // 1 << 30 is the largest power of two an int32_t holds, so here the result stays below the
    // need instead of overflowing.
    EXPECT_EQ(velora::decode::power_of_two_window(1, INT32_MAX), 1 << 30);
}

// next(t) = t + 1 for 0..5, next(6) = 1, as a one-hot transition table; the reusable graph stores
// each step's one-hot row in `cache` at its KV row, and both graphs copy their masks out as probes.
class TinyStepDecoder : public ::testing::Test {
  public:
    void SetUp() override {
        cpu = ggml_backend_cpu_init();
        ASSERT_NE(cpu, nullptr);
        session.sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, false);
        weights = ggml_init({ggml_tensor_overhead() * 3, nullptr, true});
        trans = ggml_new_tensor_2d(weights, GGML_TYPE_F32, k_vocab, k_vocab);
        pos_table = ggml_new_tensor_2d(weights, GGML_TYPE_F32, k_vocab, k_positions);
        cache = ggml_new_tensor_2d(weights, GGML_TYPE_F32, k_vocab, k_positions);
        buffer = ggml_backend_alloc_ctx_tensors(weights, cpu);
        // Zeroes `pos_table`, which is never written later, and `cache`, so that a row no step has
        // stored reads as zeros.
        ggml_backend_buffer_clear(buffer, 0);
        std::vector<float> t(k_vocab * k_vocab, 0.0f);
        for (int32_t tok = 0; tok < k_vocab; ++tok)
            t[static_cast<size_t>(tok * k_vocab + (tok < 6 ? tok + 1 : 1))] = 1;
        ggml_backend_tensor_set(trans, t.data(), 0, ggml_nbytes(trans));
    }
    void TearDown() override {
        // Runs while the weights and the backend that the session's scheduler was created on still
        // exist.
        session.release_scratch();
        ggml_backend_buffer_free(buffer);
        ggml_free(weights);
        ggml_backend_free(cpu);
    }

    static ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n) {
        ggml_tensor *t = ggml_new_tensor_1d(ctx, type, n);
        ggml_set_input(t);
        return t;
    }

    // The logits of the token's successor and the graph's arg-max; the mask probe as an output.
    StepGraphIO head(ggml_context *ctx, ggml_cgraph *gf, StepGraphIO io, ggml_tensor **row) {
        ggml_tensor *r = ggml_get_rows(ctx, trans, io.token);
        // Scaling by 0 keeps the logits one-hot while still making the position part of the graph.
        // An input that no node uses would get no memory from the allocator, and there would be
        // nowhere to upload the position.
        io.logits = ggml_add(ctx, r, ggml_scale(ctx, ggml_get_rows(ctx, pos_table, io.position), 0.0f));
        io.best = ggml_argmax(ctx, io.logits);
        probe = ggml_cast(ctx, io.self_mask, GGML_TYPE_F32);
        for (ggml_tensor *t : {io.logits, io.best, probe})
            ggml_set_output(t);
        ggml_build_forward_expand(gf, io.best);
        ggml_build_forward_expand(gf, probe);
        if (row != nullptr) *row = r;
        io.graph = gf;
        return io;
    }

    // Runs once per window size, not once per step. The cache write needs its own expand, since
    // neither the arg-max nor the probe depends on it and it would otherwise never be computed.
    // `drop_kv_row` clears the handle after the graph is complete.
    StepGraphIO build_reused(ggml_context *ctx, int32_t window) {
        windows.push_back(window);
        ggml_cgraph *gf = ggml_new_graph(ctx);
        StepGraphIO io;
        io.token = input(ctx, GGML_TYPE_I32, 1);
        io.position = input(ctx, GGML_TYPE_I32, 1);
        io.kv_row = input(ctx, GGML_TYPE_I64, 1);
        io.self_mask = input(ctx, GGML_TYPE_F16, window);
        ggml_tensor *row = nullptr;
        io = head(ctx, gf, io, &row);
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, cache, row, io.kv_row));
        if (drop_kv_row) io.kv_row = nullptr;
        return io;
    }

    // Runs for each step with the number of positions already passed. The step itself takes column
    // `n_past`, so the two extra columns are one visible and one hidden.
    StepGraphIO build_fresh(ggml_context *ctx, int32_t n_past) {
        pasts.push_back(n_past);
        if (refuse_fresh) return StepGraphIO{};
        ggml_cgraph *gf = ggml_new_graph(ctx);
        StepGraphIO io;
        io.token = input(ctx, GGML_TYPE_I32, 1);
        io.position = input(ctx, GGML_TYPE_I32, 1);
        io.self_mask = input(ctx, GGML_TYPE_F32, n_past + 2); // one hidden column past the step
        io.cross_mask = input(ctx, GGML_TYPE_F32, k_cross);
        io = head(ctx, gf, io, nullptr);
        cross_probe = ggml_cast(ctx, io.cross_mask, GGML_TYPE_F32);
        ggml_set_output(cross_probe);
        ggml_build_forward_expand(gf, cross_probe);
        return io;
    }

    StepDecoder decoder(bool per_step, int32_t n_past, int32_t initial, int32_t cap) {
        StepDecoderSetup setup;
        setup.tag = "tiny run";
        setup.family = "tiny";
        setup.per_step = per_step;
        setup.fresh_ctx_bytes = setup.reused_ctx_bytes = 1u << 20;
        setup.initial_window = initial;
        setup.window_cap = cap;
        setup.cross_visible = 4;
        setup.masked = k_masked;
        StepDecoderHooks hooks;
        hooks.build_fresh = [this](ggml_context *ctx, int32_t past) { return build_fresh(ctx, past); };
        hooks.build_reused = [this](ggml_context *ctx, int32_t window) { return build_reused(ctx, window); };
        hooks.timed = [this](StepPhase phase, int64_t us) {
            phases.push_back(phase);
            EXPECT_GE(us, 0);
        };
        return StepDecoder(session, setup, hooks, n_past);
    }

    // Steps from `token` `n` times; the chosen tokens.
    std::vector<int32_t> steps(StepDecoder &d, int32_t token, int n) {
        std::vector<int32_t> out;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(d.step(token), VELORA_OK) << i;
            ggml_backend_tensor_get(d.io().best, &token, 0, sizeof token);
            out.push_back(token);
        }
        return out;
    }

    static std::vector<float> values(const ggml_tensor *t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    }

    ggml_backend_t cpu = nullptr;
    ggml_context *weights = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor *trans = nullptr, *pos_table = nullptr, *cache = nullptr, *probe = nullptr, *cross_probe = nullptr;
    velora_session session;
    std::vector<int32_t> windows, pasts;
    std::vector<StepPhase> phases;
    bool drop_kv_row = false, refuse_fresh = false;
};

using List = std::vector<int32_t>;

// Two positions are already past, so twelve steps cover positions 2 to 13. Position 4 forces the
// window from 4 to 8 and position 8 forces it to 16. The window is 0 beforehand because nothing is
// built until the first step.
TEST_F(TinyStepDecoder, ReusedGraphGrowsItsWindowByPowersOfTwo) {
    StepDecoder d = decoder(false, 2, 4, 16);
    EXPECT_EQ(d.window(), 0);
    EXPECT_EQ(steps(d, 1, 12), (List{2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1}));
    EXPECT_EQ(windows, (List{4, 8, 16}));
    EXPECT_EQ(d.window(), 16);
    EXPECT_EQ(d.n_past(), 14);

    // The last step ran at position 13: fourteen shown columns in a window of sixteen.
    const std::vector<float> mask = values(probe);
    ASSERT_EQ(mask.size(), 16u);
    // A half float reaches no further than 65504, so -1e9 cannot be held in the F16 mask and
    // hidden columns read as minus infinity. The F32 masks of the fresh route keep -1e9.
    for (size_t col = 0; col < 16; ++col)
        EXPECT_EQ(mask[col], col < 14 ? 0.0f : -INFINITY) << col;

    // Every step stored its chosen token's one-hot row at its own position; the prompt's rows were
    // left alone.
    const std::vector<float> rows = values(cache);
    const List chosen = {2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1};
    for (int32_t p = 0; p < 16; ++p) {
        // Position 2 holds the first chosen token, so the index is p - 2; -1 matches no column and
        // stands for a row that must be all zeros.
        const int32_t hot = p >= 2 && p < 14 ? chosen[static_cast<size_t>(p - 2)] : -1;
        for (int32_t v = 0; v < k_vocab; ++v)
            EXPECT_EQ(rows[static_cast<size_t>(p * k_vocab + v)], v == hot ? 1.0f : 0.0f) << p << "," << v;
    }
}

// Positions 5, 6 and 7 fit a cap of 8 and the fourth step would need position 8. It is refused
// without another build, and the position does not advance.
TEST_F(TinyStepDecoder, PositionPastTheCapIsRefused) {
    StepDecoder d = decoder(false, 5, 8, 8);
    EXPECT_EQ(steps(d, 1, 3), (List{2, 3, 4}));
    velora_test::LogCapture log;
    EXPECT_EQ(d.step(4), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "tiny run: step position 8 lies past the KV window cap (8)"));
    EXPECT_EQ(d.n_past(), 8);
    EXPECT_EQ(windows, (List{8}));
}

// Position 9 needs ten columns, so the first build doubles 4 straight to 16 instead of building at
// 4 and growing from there.
TEST_F(TinyStepDecoder, FirstBuildCoversAPromptLongerThanTheInitialWindow) {
    StepDecoder d = decoder(false, 9, 4, 64);
    EXPECT_EQ(steps(d, 3, 1), (List{4}));
    EXPECT_EQ(windows, (List{16}));
    const std::vector<float> mask = values(probe);
    for (size_t col = 0; col < 16; ++col)
        EXPECT_EQ(mask[col], col < 10 ? 0.0f : -INFINITY) << col;
}

TEST_F(TinyStepDecoder, FreshGraphPerStepWithPrefixMasks) {
    // The initial window and the cap have no effect on this route: no window is ever requested and
    // `window()` stays 0. Token 6 leads to 1, so the three steps choose 1, 2 and 3.
    StepDecoder d = decoder(true, 3, 4, 16);
    EXPECT_EQ(steps(d, 6, 3), (List{1, 2, 3}));
    EXPECT_EQ(pasts, (List{3, 4, 5}));
    EXPECT_TRUE(windows.empty());
    EXPECT_EQ(d.window(), 0);
    EXPECT_EQ(d.n_past(), 6);
    // The step at position 5 sees positions 0 .. 5; four of the six cross rows are shown.
    EXPECT_EQ(values(probe), (std::vector<float>{0, 0, 0, 0, 0, 0, k_masked}));
    EXPECT_EQ(values(cross_probe), (std::vector<float>{0, 0, 0, 0, k_masked, k_masked}));
}

// The reusable route builds and allocates only when the window changes, so its second step adds a
// lone compute. The fresh route goes through all three phases in both of its steps.
TEST_F(TinyStepDecoder, PhasesAreTimedPerBuildAndPerStep) {
    using P = StepPhase;
    StepDecoder reused = decoder(false, 2, 4, 16);
    steps(reused, 1, 3); // positions 2, 3 in a window of 4, then 4 in a window of 8
    EXPECT_EQ(phases, (std::vector<P>{P::build, P::alloc, P::compute, P::compute, P::build, P::alloc, P::compute}));
    phases.clear();
    StepDecoder fresh = decoder(true, 2, 4, 16);
    steps(fresh, 1, 2);
    EXPECT_EQ(phases, (std::vector<P>{P::build, P::alloc, P::compute, P::build, P::alloc, P::compute}));
}

// Either way a refused build gives the same status and leaves `n_past` at 2: the reusable graph
// lacks its KV row handle, while the fresh hook returns an empty `StepGraphIO`.
TEST_F(TinyStepDecoder, RefusedGraphsLeaveThePositionAlone) {
    drop_kv_row = true;
    {
        velora_test::LogCapture log;
        StepDecoder d = decoder(false, 2, 4, 16);
        EXPECT_EQ(d.step(1), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "tiny run: build_step_graph failed"));
        EXPECT_EQ(d.n_past(), 2);
    }
    refuse_fresh = true;
    StepDecoder d = decoder(true, 2, 4, 16);
    EXPECT_EQ(d.step(1), VELORA_ERR_GGUF_LOAD);
    EXPECT_EQ(d.n_past(), 2);
}

// A family's reporter words the failures itself: it hears what failed, on which route and where,
// and the default lines stay out of the log.
TEST_F(TinyStepDecoder, FailuresGoToTheFamilysReporter) {
    struct Heard {
        velora::decode::StepFailure failure;
        bool reused;
        int32_t n_past;
    };
    std::vector<Heard> heard;
    // Builds a decoder like the fixture's `decoder`, but with a failure hook and no timing hook.
    // The cross and masked settings keep their defaults, which does not matter here because both
    // builds are refused before any mask is needed.
    auto with_reporter = [&](bool per_step) {
        StepDecoderSetup setup;
        setup.tag = "tiny run";
        setup.family = "tiny";
        setup.per_step = per_step;
        setup.fresh_ctx_bytes = setup.reused_ctx_bytes = 1u << 20;
        setup.initial_window = 4;
        setup.window_cap = 16;
        StepDecoderHooks hooks;
        hooks.build_fresh = [this](ggml_context *ctx, int32_t past) { return build_fresh(ctx, past); };
        hooks.build_reused = [this](ggml_context *ctx, int32_t window) { return build_reused(ctx, window); };
        hooks.report_failure = [&heard](velora::decode::StepFailure f, bool reused, int32_t past, int) {
            heard.push_back({f, reused, past});
        };
        return StepDecoder(session, setup, hooks, 3);
    };
    drop_kv_row = true;
    refuse_fresh = true;
    velora_test::LogCapture log;
    StepDecoder reused = with_reporter(false);
    EXPECT_EQ(reused.step(1), VELORA_ERR_GGUF_LOAD);
    StepDecoder fresh = with_reporter(true);
    EXPECT_EQ(fresh.step(1), VELORA_ERR_GGUF_LOAD);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].failure, velora::decode::StepFailure::build);
    EXPECT_TRUE(heard[0].reused);
    EXPECT_EQ(heard[0].n_past, 3);
    EXPECT_EQ(heard[1].failure, velora::decode::StepFailure::build);
    EXPECT_FALSE(heard[1].reused);
    EXPECT_EQ(heard[1].n_past, 3);
    // An empty log shows that the hook replaces the default error line rather than adding to it.
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
