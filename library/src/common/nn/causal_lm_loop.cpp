// Greedy decode of several sequences at once over a family's batched step graph.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/nn/causal_lm.h"
#include "log.h"
#include "phase_timer.h"
#include "repetition.h"
#include "session.h"
#include "threads.h"

namespace velora {
namespace causal_lm {

// New tokens are appended to out_tokens, so entries already there count towards max_tokens; the
// starting tokens in state are not added. On abort or a compute failure out_tokens keeps what was
// decoded so far, while stats and stop_reasons are left unwritten.
velora_status run_batched_step_loop(SessionCore *session, ggml_backend_sched_t sched, const StepBatchedIO &io,
                                    int n_seq, int n_kv, int32_t eos_id, int max_tokens, const StepBatchedState &state,
                                    std::vector<std::vector<int32_t>> &out_tokens, StepLoopStats *stats,
                                    std::vector<int32_t> *stop_reasons) {
    const size_t ns = n_seq > 0 ? static_cast<size_t>(n_seq) : 0;
    // The null tests come before ggml_nelements reads io.mask. The vectors may be longer than
    // n_seq, but only the first n_seq entries are used.
    if (n_seq < 1 || n_kv < 1 || sched == nullptr || io.graph == nullptr || io.token_ids == nullptr ||
        io.positions == nullptr || io.kv_rows == nullptr || io.mask == nullptr || io.out_ids == nullptr ||
        state.active.size() < ns || state.tokens.size() < ns || state.n_past.size() < ns || out_tokens.size() < ns ||
        ggml_nelements(io.mask) < int64_t{n_seq} * n_kv) {
        log_msg(VELORA_LOG_ERROR, "causal_lm batched decode: step inputs do not fit %d sequences of %d positions",
                n_seq, n_kv);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t t0 = now_us();

    std::vector<int32_t> tokens(state.tokens.begin(), state.tokens.begin() + n_seq);
    std::vector<int32_t> past(state.n_past.begin(), state.n_past.begin() + n_seq);
    std::vector<char> done(ns), repeated(ns, 0);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(ns * static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (size_t s = 0; s < ns; ++s) {
        // An inactive sequence, or one whose starting token is already the end token, begins as
        // done. If that holds for the whole batch, no graph runs and the result is still VELORA_OK
        // with 0 steps.
        done[s] = state.active[s] ? (tokens[s] == eos_id) : 1;
        // Position past[s] is opened as well, since it is the row of the token about to be fed:
        // with past 3, columns 0 to 3 are open. The bound n_kv - 1 keeps the writes inside this
        // sequence's part of the mask.
        if (state.active[s] && past[s] >= 0)
            for (int j = 0; j <= std::min(past[s], n_kv - 1); ++j)
                mask[s * n_kv + j] = zero;
    }

    std::vector<int64_t> rows(ns);
    std::vector<int32_t> out(ns);
    int32_t steps = 0;
    auto running = [&] {
        for (char d : done)
            if (!d) return true;
        return false;
    };
    while (running()) {
        // The callback is polled once per step, before the compute, so a running step is finished
        // before an abort takes effect.
        if (session != nullptr && session->abort_callback != nullptr &&
            session->abort_callback(session->abort_user_data)) {
            session->aborted = true;
            return VELORA_ERR_ABORTED;
        }
        // Finished and inactive sequences still pass through the graph: keep their rows inside the cache.
        for (size_t s = 0; s < ns; ++s)
            rows[s] = std::min(std::max(past[s], 0), n_kv - 1);
        // One token per sequence goes in and one id per sequence comes out. The mask is sent whole
        // each step, because the loop below opens one more column in it for each sequence that was
        // still running.
        ggml_backend_tensor_set(io.token_ids, tokens.data(), 0, ns * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, past.data(), 0, ns * sizeof(int32_t));
        ggml_backend_tensor_set(io.kv_rows, rows.data(), 0, ns * sizeof(int64_t));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (compute_sched_graph(sched, io.graph, session != nullptr ? session->n_threads : 0) != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "causal_lm batched decode: graph compute failed");
            return VELORA_ERR_BACKEND;
        }
        ggml_backend_tensor_get(io.out_ids, out.data(), 0, ns * sizeof(int32_t));
        ++steps;

        for (size_t s = 0; s < ns; ++s) {
            // The output of a finished sequence is dropped, and its token and position stay
            // frozen, so later steps feed it the same input again.
            if (done[s]) continue;
            const int32_t u = out[s];
            tokens[s] = u;
            out_tokens[s].push_back(u);
            ++past[s];
            // The position has just advanced, so this opens the row the next step uses. It can
            // equal n_kv here when the cache is full; the write would then land in the next
            // sequence's mask.
            if (past[s] >= 0 && past[s] < n_kv) mask[s * n_kv + past[s]] = zero;
            // The end token is tested before repetition and budget, so one that arrives as the
            // last allowed token still counts as a normal end. It has already been appended to
            // out_tokens.
            if (u == eos_id) {
                done[s] = 1;
            } else if (stop_on_repetition(out_tokens[s], "batched decode", VELORA_LOG_WARNING)) {
                done[s] = 1;
                repeated[s] = 1;
            } else if (out_tokens[s].size() >= static_cast<size_t>(std::max(max_tokens, 0)) || past[s] >= n_kv) {
                // Stops on the token budget or on a full cache. The length is tested after the
                // append, so an active sequence gets one token even with max_tokens 0.
                done[s] = 1;
            }
        }
    }

    if (stats != nullptr) {
        // The time covers the mask setup and the loop, but not the trimming below.
        stats->steps = steps;
        stats->elapsed_us = us_since(t0);
    }
    // 0 stands for an end token or an inactive sequence, 2 for a repetition stop and 1 for a spent
    // budget or a full cache. tokens[s] still holds the last token, which is how an end token is
    // recognised.
    std::vector<int32_t> reasons(ns, 0);
    for (size_t s = 0; s < ns; ++s) {
        if (!state.active[s] || tokens[s] == eos_id) {
            reasons[s] = 0;
        } else if (repeated[s]) {
            reasons[s] = 2;
        } else {
            reasons[s] = 1;
            trim_repetition_at_budget_stop(out_tokens[s], "batched decode", VELORA_LOG_WARNING);
        }
    }
    if (stop_reasons != nullptr) *stop_reasons = reasons;
    return VELORA_OK;
}

} // namespace causal_lm
} // namespace velora
