// Greedy batched decode loop over a toy step graph whose argmax follows a fixed transition table:
// end of sequence, the repetition stop, the position cap with its budget trim, inactive sequences,
// the incremental mask, the cache rows written, and abort.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/nn/causal_lm.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "session.h"
#include "support/log_capture.h"

namespace {

namespace lm = velora::causal_lm;

// Tokens double as row indices into the toy tables, so k_vocab must stay above the largest token
// used, 19.
constexpr int k_vocab = 20, k_eos = 0;

// next(t) for the toy model: 1 -> 2 -> 3 -> eos; 5 -> 6 -> 6 ...; 7 .. 16 cycle; 17 -> 18 -> 19 -> 17.
int next_token(int t) {
    if (t >= 1 && t <= 2) return t + 1;
    if (t == 3) return k_eos;
    // Token 5 leads into a fixed point: from then on the model emits 6 forever, which exercises
    // the repetition stop.
    if (t == 5 || t == 6) return 6;
    if (t >= 7 && t <= 16) return t == 16 ? 7 : t + 1;
    if (t >= 17 && t <= 19) return t == 19 ? 17 : t + 1;
    // Tokens without a transition of their own, 0 and 4, end the sequence.
    return k_eos;
}

// Stands in for a real model step. The tensors in data_ live in their own buffer and keep what the
// graph wrote, so after the loop a test can read back the rows, mask and positions it was fed. The
// tensors in gctx_ belong to the graph and get their memory from the scheduler.
class ToyStep {
  public:
    ToyStep(int n_seq, int n_kv) : n_seq_(n_seq), n_kv_(n_kv) {
        backend_ = ggml_backend_cpu_init();
        ggml_init_params dp{16 * ggml_tensor_overhead(), nullptr, true};
        data_ = ggml_init(dp);
        table_ = ggml_new_tensor_2d(data_, GGML_TYPE_F32, k_vocab, k_vocab);
        tok_val_ = ggml_new_tensor_2d(data_, GGML_TYPE_F32, 1, k_vocab);
        rows_seen_ = ggml_new_tensor_3d(data_, GGML_TYPE_F32, 1, n_kv, n_seq);
        mask_seen_ = ggml_new_tensor_2d(data_, GGML_TYPE_F16, n_kv, n_seq);
        pos_seen_ = ggml_new_tensor_1d(data_, GGML_TYPE_I32, n_seq);
        buf_ = ggml_backend_alloc_ctx_tensors(data_, backend_);
        // Unwritten cache rows must read as 0. Written ones hold token + 1, so even token 0 leaves
        // a visible mark.
        ggml_backend_buffer_clear(buf_, 0);
        std::vector<float> t(k_vocab * k_vocab, 0.0f), v(k_vocab);
        for (int r = 0; r < k_vocab; ++r) {
            // Row r is one-hot at next_token(r), so looking up the row of the fed token and taking
            // its argmax gives the next token.
            t[static_cast<size_t>(r * k_vocab + next_token(r))] = 1.0f;
            v[static_cast<size_t>(r)] = static_cast<float>(r + 1);
        }
        ggml_backend_tensor_set(table_, t.data(), 0, t.size() * 4);
        ggml_backend_tensor_set(tok_val_, v.data(), 0, v.size() * 4);

        ggml_init_params gp{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        gctx_ = ggml_init(gp);
        io.token_ids = input(ggml_new_tensor_1d(gctx_, GGML_TYPE_I32, n_seq));
        io.positions = input(ggml_new_tensor_1d(gctx_, GGML_TYPE_I32, n_seq));
        io.kv_rows = input(ggml_new_tensor_1d(gctx_, GGML_TYPE_I64, n_seq));
        io.mask = input(ggml_new_tensor_2d(gctx_, GGML_TYPE_F16, n_kv, n_seq));
        io.graph = ggml_new_graph(gctx_);
        ggml_tensor *logits = ggml_get_rows(gctx_, table_, io.token_ids); // [V, S]
        io.out_ids = ggml_argmax(gctx_, logits);
        ggml_set_output(io.out_ids);
        ggml_build_forward_expand(io.graph, io.out_ids);
        // Each sequence writes token + 1 into its cache row, so the rows chosen are visible.
        ggml_tensor *val = ggml_reshape_3d(gctx_, ggml_get_rows(gctx_, tok_val_, io.token_ids), 1, 1, n_seq);
        // The row write and the two copies below are not reachable from out_ids. Without their own
        // expand calls they would be absent from the graph and nothing would be recorded.
        ggml_build_forward_expand(io.graph,
                                  ggml_set_rows(gctx_, rows_seen_, val, ggml_reshape_2d(gctx_, io.kv_rows, 1, n_seq)));
        ggml_build_forward_expand(io.graph, ggml_cpy(gctx_, io.mask, mask_seen_));
        ggml_build_forward_expand(io.graph, ggml_cpy(gctx_, io.positions, pos_seen_));
        ggml_backend_t backends[] = {backend_};
        sched_ = ggml_backend_sched_new(backends, nullptr, 1, 256, false, false);
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched_, io.graph));
    }
    ~ToyStep() {
        // The backend goes last, after the scheduler and the buffer that were created on it.
        ggml_backend_sched_free(sched_);
        ggml_free(gctx_);
        ggml_backend_buffer_free(buf_);
        ggml_free(data_);
        ggml_backend_free(backend_);
    }

    ggml_backend_sched_t sched() const { return sched_; }
    float row_value(int seq, int row) const {
        float v = 0;
        // Rows are laid out per sequence: with n_kv 80, sequence 1 row 2 is element 82, at byte
        // 328.
        ggml_backend_tensor_get(rows_seen_, &v, static_cast<size_t>(seq * n_kv_ + row) * 4, 4);
        return v;
    }
    std::vector<float> mask_row(int seq) const {
        std::vector<ggml_fp16_t> h(static_cast<size_t>(n_kv_));
        // Every step overwrites the recorded mask, so this shows the one from the last step run;
        // an entry takes 2 bytes.
        ggml_backend_tensor_get(mask_seen_, h.data(), static_cast<size_t>(seq * n_kv_) * 2, h.size() * 2);
        std::vector<float> out;
        for (ggml_fp16_t e : h)
            out.push_back(ggml_fp16_to_fp32(e));
        return out;
    }
    int32_t last_position(int seq) const {
        int32_t p = 0;
        ggml_backend_tensor_get(pos_seen_, &p, static_cast<size_t>(seq) * 4, 4);
        return p;
    }

    lm::StepBatchedIO io;

  private:
    static ggml_tensor *input(ggml_tensor *t) {
        ggml_set_input(t);
        return t;
    }
    int n_seq_, n_kv_;
    ggml_backend_t backend_ = nullptr;
    ggml_context *data_ = nullptr, *gctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    ggml_tensor *table_, *tok_val_, *rows_seen_, *mask_seen_, *pos_seen_;
    ggml_backend_sched_t sched_ = nullptr;
};

std::vector<int32_t> cycle(int from, int n) {
    std::vector<int32_t> r;
    // Expected output for the ten-token cycle, beginning at from: cycle(8, 10) is 8 to 16 followed
    // by 7.
    for (int i = 0; i < n; ++i)
        r.push_back(7 + (from - 7 + i) % 10);
    return r;
}

TEST(BatchedStepLoop, StopsEachSequenceForItsReason) {
    const int n_seq = 5, n_kv = 80;
    ToyStep toy(n_seq, n_kv);
    lm::StepBatchedState st;
    // 0: ends with eos; 1: repeats one token; 2: inactive; 3: starts at eos; 4: reaches the position cap.
    st.active = {1, 1, 0, 1, 1};
    st.tokens = {1, 5, 1, k_eos, 7};
    st.n_past = {2, 0, 0, 4, 40};
    std::vector<std::vector<int32_t>> out(n_seq);
    lm::StepLoopStats stats;
    // Starts with stale content of the wrong length; the loop must replace it with one reason per
    // sequence.
    std::vector<int32_t> reasons = {9, 9};
    velora::SessionCore session;
    velora_test::LogCapture log;
    ASSERT_EQ(
        lm::run_batched_step_loop(&session, toy.sched(), toy.io, n_seq, n_kv, k_eos, 100, st, out, &stats, &reasons),
        VELORA_OK);
    EXPECT_EQ(out[0], (std::vector<int32_t>{2, 3, k_eos}));
    EXPECT_EQ(out[1], std::vector<int32_t>{6});
    EXPECT_TRUE(out[2].empty());
    EXPECT_TRUE(out[3].empty());
    EXPECT_EQ(out[4], cycle(8, 10)); // 40 tokens of a 10-token cycle trimmed to one copy
    // Reason 0 covers the end token as well as sequences that never ran, 1 is the position or
    // token limit, and 2 is the repetition stop.
    EXPECT_EQ(reasons, (std::vector<int32_t>{0, 2, 0, 0, 1}));
    // Sequence 4 fills its rows 40 to 79 in 40 steps. Sequence 1 keeps the loop going until its
    // 64th identical token triggers the repetition stop, well before the budget of 100.
    EXPECT_EQ(stats.steps, 64);
    EXPECT_GE(stats.elapsed_us, 0);
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING,
                        "batched decode: output began repeating a 1-token block; decode stopped with the repeats "
                        "dropped (1 tokens kept). The transcript may be incomplete."));
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING,
                        "batched decode: dropped 30 tokens of a repeating 10-token block at the budget stop"));

    // Sequence 0 wrote rows 2, 3, 4 with the tokens it fed, and its mask opened one column per token.
    EXPECT_EQ(toy.row_value(0, 2), 2.0f);
    EXPECT_EQ(toy.row_value(0, 3), 3.0f);
    EXPECT_EQ(toy.row_value(0, 4), 4.0f);
    const std::vector<float> m0 = toy.mask_row(0);
    // The prefix of 2 and the first fed token open columns 0 to 2, and the three tokens produced
    // open 3 to 5.
    for (int j = 0; j < n_kv; ++j)
        EXPECT_EQ(m0[static_cast<size_t>(j)] == 0.0f, j <= 5) << j;
    // The inactive sequence never opens a column; the capped one keeps its rows inside the cache.
    for (float e : toy.mask_row(2))
        EXPECT_TRUE(std::isinf(e));
    // After its last row, 79, the capped sequence stays at position 80 while the others continue.
    // Sequence 1 started at 0, so its 64th step ran at position 63.
    EXPECT_EQ(toy.last_position(4), n_kv);
    EXPECT_EQ(toy.last_position(1), 63);
}

TEST(BatchedStepLoop, TokenBudget) {
    ToyStep toy(2, 64);
    lm::StepBatchedState st{{1, 1}, {17, 1}, {0, 0}};
    std::vector<std::vector<int32_t>> out(2);
    out[0] = {4}; // lists are appended to, not cleared
    std::vector<int32_t> reasons;
    ASSERT_EQ(lm::run_batched_step_loop(nullptr, toy.sched(), toy.io, 2, 64, k_eos, 12, st, out, nullptr, &reasons),
              VELORA_OK);
    // The budget of 12 counts the token already in the list, so 11 new ones are added. This short
    // run over a three-token cycle is kept whole, unlike the 40-token run in the test above.
    // Session and stats are optional and passed as null here.
    EXPECT_EQ(out[0].size(), 12u);
    EXPECT_EQ(out[0].front(), 4);
    EXPECT_EQ(out[1], (std::vector<int32_t>{2, 3, k_eos}));
    EXPECT_EQ(reasons, (std::vector<int32_t>{1, 0}));
}

// Counts its calls through the user pointer and asks to stop from the third one on.
bool abort_on_third(void *user) { return ++*static_cast<int *>(user) >= 3; }

TEST(BatchedStepLoop, AbortLeavesStatsAndReasons) {
    ToyStep toy(1, 64);
    lm::StepBatchedState st{{1}, {7}, {0}};
    std::vector<std::vector<int32_t>> out(1);
    velora::SessionCore session;
    int calls = 0;
    session.abort_callback = abort_on_third;
    session.abort_user_data = &calls;
    // The -1 and 42 are markers: an aborted run must leave stats and reasons as the caller set
    // them, while tokens from the two completed steps stay in out.
    lm::StepLoopStats stats{-1, -1};
    std::vector<int32_t> reasons = {42};
    EXPECT_EQ(lm::run_batched_step_loop(&session, toy.sched(), toy.io, 1, 64, k_eos, 100, st, out, &stats, &reasons),
              VELORA_ERR_ABORTED);
    EXPECT_TRUE(session.aborted);
    EXPECT_EQ(out[0], (std::vector<int32_t>{8, 9}));
    EXPECT_EQ(stats.steps, -1);
    EXPECT_EQ(reasons, std::vector<int32_t>{42});
}

TEST(BatchedStepLoop, InputsThatDoNotFitAreRefused) {
    ToyStep toy(2, 16);
    lm::StepBatchedState st{{1}, {1}, {0}}; // one entry for two sequences
    std::vector<std::vector<int32_t>> out(2);
    velora_test::LogCapture log;
    EXPECT_EQ(lm::run_batched_step_loop(nullptr, toy.sched(), toy.io, 2, 16, k_eos, 10, st, out, nullptr, nullptr),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.has(VELORA_LOG_ERROR, "causal_lm batched decode: step inputs do not fit 2 sequences of 16 positions"));
    // The state is valid this time, but the toy graph was built for 16 positions and the call
    // claims 32, so its 16 x 2 mask is too small. The check has to come before any step runs,
    // which the empty output confirms.
    lm::StepBatchedState ok{{1, 1}, {1, 1}, {0, 0}};
    EXPECT_EQ(lm::run_batched_step_loop(nullptr, toy.sched(), toy.io, 2, 32, k_eos, 10, ok, out, nullptr, nullptr),
              VELORA_ERR_INVALID_ARGUMENT); // mask smaller than n_kv x n_seq
    EXPECT_TRUE(out[0].empty());
}

} // namespace
