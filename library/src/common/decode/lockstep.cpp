#include "common/decode/lockstep.h"

#include <algorithm>

#include "log.h"
#include "repetition.h"
#include "threads.h"

namespace velora {
namespace decode {
namespace {

// Uploads the step inputs at `position` (the same position and cache row for every stream) and
// shows the position in the mask.
void upload_step(StepWindow &window, const EncDecStepIO &io, const std::vector<int32_t> &tokens, int32_t position) {
    const size_t n = tokens.size();
    const std::vector<int32_t> positions(n, position);
    const std::vector<int64_t> rows(n, position);
    window.reveal(position);
    ggml_backend_tensor_set(io.tokens, tokens.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(io.positions, positions.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(io.kv_rows, rows.data(), 0, n * sizeof(int64_t));
    window.upload(io.mask);
}

velora_status step_at(StepWindow &window, EncDecStepIO &io, const std::vector<int32_t> &tokens, int32_t position,
                      const LockstepHooks &hooks) {
    if (window.grow_to(position))
        if (velora_status st = hooks.rebuild(window.size(), io)) return st;
    upload_step(window, io, tokens, position);
    return hooks.compute(position);
}

} // namespace

velora_status run_lockstep(StepWindow &window, EncDecStepIO &io, int32_t prompt_len, int32_t max_steps,
                           const LockstepHooks &hooks) {
    const int32_t n = window.streams();
    std::vector<int32_t> tokens(static_cast<size_t>(n));
    window.reset(0);
    for (int32_t j = 0; j < prompt_len; ++j) {
        if (hooks.abort_requested()) return VELORA_ERR_ABORTED;
        for (int32_t k = 0; k < n; ++k)
            tokens[static_cast<size_t>(k)] = hooks.prompt_token(k, j);
        if (velora_status st = step_at(window, io, tokens, j, hooks)) return st;
        if (hooks.after_prompt_step)
            if (velora_status st = hooks.after_prompt_step(j)) return st;
    }
    hooks.choose(true);
    const int64_t last = static_cast<int64_t>(prompt_len) + max_steps;
    for (int64_t p64 = prompt_len; p64 < last; ++p64) {
        const int32_t p = static_cast<int32_t>(p64);
        if (hooks.abort_requested()) return VELORA_ERR_ABORTED;
        if (!hooks.any_open() || p >= window.cap()) break;
        for (int32_t k = 0; k < n; ++k)
            tokens[static_cast<size_t>(k)] = hooks.next_token(k);
        if (velora_status st = step_at(window, io, tokens, p, hooks)) return st;
        hooks.choose(false);
    }
    return VELORA_OK;
}

} // namespace decode

namespace {

const char k_loop_name[] = "batched decode";

bool holds(const ggml_tensor *t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && t->buffer != nullptr && ggml_nelements(t) >= n;
}

bool abort_polled(velora_session *s) {
    if (s == nullptr || s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
    s->aborted = true;
    return true;
}

// The step function's graph for `window` positions, with its inputs checked against the batch.
velora_status build_checked(const EncDecStepFn &step, ggml_backend_sched_t sched, int32_t n_streams, int32_t window,
                            EncDecStepIO &io) {
    io = EncDecStepIO{};
    if (velora_status st = step(window, io)) return st;
    const int64_t n = n_streams;
    if (sched == nullptr || io.graph == nullptr || !holds(io.tokens, GGML_TYPE_I32, n) ||
        !holds(io.positions, GGML_TYPE_I32, n) || !holds(io.kv_rows, GGML_TYPE_I64, n) ||
        !holds(io.mask, GGML_TYPE_F16, n * window) || !holds(io.out_tokens, GGML_TYPE_I32, n)) {
        log_msg(VELORA_LOG_ERROR, "%s: step graph inputs do not fit %d streams x %d positions", k_loop_name,
                static_cast<int>(n_streams), window);
        return VELORA_ERR_BACKEND;
    }
    return VELORA_OK;
}

} // namespace

velora_status run_batched_encdec_step_loop(velora_session *s, ggml_backend_sched_t sched, const EncDecStepFn &step,
                                           const int32_t *start_tokens, int32_t n_start, int32_t initial_window,
                                           int32_t token_budget, int32_t kv_cap, int32_t end_token, int32_t n_streams,
                                           const std::vector<uint8_t> &active,
                                           std::vector<std::vector<int32_t>> &out_tokens, int32_t *out_steps,
                                           std::vector<int32_t> *out_stop_reasons) {
    if (n_streams < 1 || active.size() < static_cast<size_t>(n_streams) || start_tokens == nullptr || n_start < 1 ||
        initial_window < 1 || kv_cap < initial_window) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid batch (%d streams, %d start tokens, window %d, cap %d)", k_loop_name,
                n_streams, n_start, initial_window, kv_cap);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (n_start > kv_cap) {
        log_msg(VELORA_LOG_ERROR, "%s: %d start tokens do not fit the KV cap of %d", k_loop_name, n_start, kv_cap);
        return VELORA_ERR_INVALID_ARGUMENT;
    }

    const size_t n = static_cast<size_t>(n_streams);
    decode::StepWindow window(n_streams, initial_window, kv_cap);
    EncDecStepIO io;
    if (velora_status st = build_checked(step, sched, n_streams, initial_window, io)) return st;

    std::vector<int32_t> output(n), last(n);
    std::vector<uint8_t> finished(n), repeated(n);
    for (size_t r = 0; r < n; ++r)
        finished[r] = active[r] ? 0 : 1;
    out_tokens.assign(n, {});
    int32_t steps = 0;

    decode::LockstepHooks hooks;
    hooks.rebuild = [&](int32_t grown, EncDecStepIO &graph_io) {
        const velora_status st = build_checked(step, sched, n_streams, grown, graph_io);
        if (st == VELORA_ERR_OUT_OF_MEMORY)
            log_msg(VELORA_LOG_ERROR,
                    "%s: step graph allocation failed — out of memory. Lower "
                    "velora_session_params.n_ctx or the batch size.",
                    k_loop_name);
        return st;
    };
    hooks.compute = [&](int32_t p) {
        if (p >= window.size()) {
            log_msg(VELORA_LOG_ERROR, "%s: position %d lies outside the KV window of %d", k_loop_name, p,
                    window.size());
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        const ggml_status gs = compute_sched_graph(sched, io.graph, s != nullptr ? s->n_threads : 0);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "%s: step compute failed (%d)", k_loop_name, static_cast<int>(gs));
            return VELORA_ERR_BACKEND;
        }
        ggml_backend_tensor_get(io.out_tokens, output.data(), 0, n * sizeof(int32_t));
        ++steps;
        return VELORA_OK;
    };
    hooks.prompt_token = [&](int32_t, int32_t j) { return start_tokens[j]; };
    hooks.choose = [&](bool first) {
        for (size_t r = 0; r < n; ++r) {
            if (finished[r]) continue;
            last[r] = output[r];
            if (output[r] == end_token) {
                finished[r] = 1;
                continue;
            }
            out_tokens[r].push_back(output[r]);
            if (!first && stop_on_repetition(out_tokens[r], k_loop_name, VELORA_LOG_WARNING)) {
                finished[r] = 1;
                repeated[r] = 1;
            }
        }
    };
    hooks.any_open = [&] { return !std::all_of(finished.begin(), finished.end(), [](uint8_t f) { return f != 0; }); };
    hooks.next_token = [&](int32_t k) {
        const size_t r = static_cast<size_t>(k);
        return finished[r] ? end_token : last[r];
    };
    hooks.abort_requested = [&] { return abort_polled(s); };

    const int32_t max_steps = token_budget >= 2 ? token_budget - 1 : 0;
    if (velora_status st = decode::run_lockstep(window, io, n_start, max_steps, hooks)) return st;

    if (out_steps != nullptr) *out_steps = steps;
    std::vector<int32_t> reasons(n, k_stop_end_token);
    for (size_t r = 0; r < n; ++r) {
        if (!active[r]) continue;
        if (repeated[r]) {
            reasons[r] = k_stop_repetition;
        } else if (!finished[r]) {
            reasons[r] = k_stop_budget;
            trim_repetition_at_budget_stop(out_tokens[r], k_loop_name, VELORA_LOG_WARNING);
        }
    }
    if (out_stop_reasons != nullptr) *out_stop_reasons = std::move(reasons);
    return VELORA_OK;
}

} // namespace velora
