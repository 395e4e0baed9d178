// Greedy decode of several sequences at once over a family's batched step graph: prefilled streams
// resumed on the batched step loop.
#include <utility>
#include <vector>

#include "common/decode/lockstep.h"
#include "common/nn/causal_lm.h"
#include "log.h"
#include "phase_timer.h"
#include "session.h"

namespace velora {
namespace causal_lm {

velora_status run_batched_step_loop(SessionCore *session, ggml_backend_sched_t sched, const StepBatchedIO &io,
                                    int n_seq, int n_kv, int32_t eos_id, int max_tokens, const StepBatchedState &state,
                                    std::vector<std::vector<int32_t>> &out_tokens, StepLoopStats *stats,
                                    std::vector<int32_t> *stop_reasons) {
    const size_t ns = n_seq > 0 ? static_cast<size_t>(n_seq) : 0;
    if (n_seq < 1 || n_kv < 1 || sched == nullptr || io.graph == nullptr || io.token_ids == nullptr ||
        io.positions == nullptr || io.kv_rows == nullptr || io.mask == nullptr || io.out_ids == nullptr ||
        state.active.size() < ns || state.tokens.size() < ns || state.n_past.size() < ns || out_tokens.size() < ns ||
        ggml_nelements(io.mask) < int64_t{n_seq} * n_kv) {
        log_msg(VELORA_LOG_ERROR, "causal_lm batched decode: step inputs do not fit %d sequences of %d positions",
                n_seq, n_kv);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t t0 = now_us();
    decode::LockstepHooks hooks;
    hooks.build = [&io](int32_t, EncDecStepIO &step) {
        step.tokens = io.token_ids;
        step.positions = io.positions;
        step.kv_rows = io.kv_rows;
        step.mask = io.mask;
        step.out_tokens = io.out_ids;
        step.graph = io.graph;
        return VELORA_OK;
    };
    decode::LockstepParams params{n_seq, n_kv, n_kv, eos_id, true, true};
    decode::StreamStart start;
    start.active.assign(state.active.begin(), state.active.begin() + n_seq);
    start.tokens.assign(state.tokens.begin(), state.tokens.begin() + n_seq);
    start.positions.assign(state.n_past.begin(), state.n_past.begin() + n_seq);
    decode::LockstepDecoder decoder(session, sched, params, std::move(hooks));
    int32_t steps = 0;
    std::vector<int32_t> reasons;
    if (velora_status st = decoder.resume(start, max_tokens, out_tokens, &steps, &reasons)) return st;
    if (stats != nullptr) {
        stats->steps = steps;
        stats->elapsed_us = us_since(t0);
    }
    if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
    return VELORA_OK;
}

} // namespace causal_lm
} // namespace velora
