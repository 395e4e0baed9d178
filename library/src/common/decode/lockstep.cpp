#include "common/decode/lockstep.h"

#include <algorithm>
#include <utility>

#include "log.h"
#include "repetition.h"
#include "threads.h"

namespace velora {
namespace decode {
namespace {

const char k_loop_name[] = "batched decode";

bool holds(const ggml_tensor *t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && t->buffer != nullptr && ggml_nelements(t) >= n;
}

} // namespace

LockstepDecoder::LockstepDecoder(velora_session *s, ggml_backend_sched_t sched, const LockstepParams &params,
                                 LockstepHooks hooks)
    : session_(s), sched_(sched), params_(params), hooks_(std::move(hooks)) {}

velora_status LockstepDecoder::check_batch(int32_t prompt_len, const std::vector<uint8_t> &active) const {
    const LockstepParams &p = params_;
    if (p.n_streams < 1 || active.size() < static_cast<size_t>(p.n_streams) || prompt_len < 1 || p.initial_window < 1 ||
        p.kv_cap < p.initial_window) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid batch (%d streams, %d start tokens, window %d, cap %d)", k_loop_name,
                p.n_streams, prompt_len, p.initial_window, p.kv_cap);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (prompt_len > p.kv_cap) {
        log_msg(VELORA_LOG_ERROR, "%s: %d start tokens do not fit the KV cap of %d", k_loop_name, prompt_len, p.kv_cap);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    return VELORA_OK;
}

// The build hook's graph for `n_kv` positions, with its inputs checked against the batch.
velora_status LockstepDecoder::build(int32_t n_kv) {
    io_ = EncDecStepIO{};
    if (velora_status st = hooks_.build(n_kv, io_)) return st;
    const int64_t n = params_.n_streams;
    const bool argmax_needed = !hooks_.choose;
    if (sched_ == nullptr || io_.graph == nullptr || !holds(io_.tokens, GGML_TYPE_I32, n) ||
        !holds(io_.positions, GGML_TYPE_I32, n) || !holds(io_.kv_rows, GGML_TYPE_I64, n) ||
        !holds(io_.mask, GGML_TYPE_F16, n * n_kv) || (argmax_needed && !holds(io_.out_tokens, GGML_TYPE_I32, n))) {
        log_msg(VELORA_LOG_ERROR, "%s: step graph inputs do not fit %d streams x %d positions", k_loop_name,
                params_.n_streams, n_kv);
        return VELORA_ERR_BACKEND;
    }
    return VELORA_OK;
}

// Grows the window (rebuilding the graph) when `position` lies past it, uploads the step inputs (the
// same position and cache row for every stream, the position shown in the mask) and computes.
velora_status LockstepDecoder::step_at(const std::vector<int32_t> &tokens, int32_t position) {
    if (window_.grow_to(position)) {
        const velora_status st = build(window_.size());
        if (st == VELORA_ERR_OUT_OF_MEMORY)
            log_msg(VELORA_LOG_ERROR,
                    "%s: step graph allocation failed — out of memory. Lower "
                    "velora_session_params.n_ctx or the batch size.",
                    k_loop_name);
        if (st != VELORA_OK) return st;
    }
    const size_t n = tokens.size();
    const std::vector<int32_t> positions(n, position);
    const std::vector<int64_t> rows(n, position);
    window_.reveal(position);
    ggml_backend_tensor_set(io_.tokens, tokens.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(io_.positions, positions.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(io_.kv_rows, rows.data(), 0, n * sizeof(int64_t));
    window_.upload(io_.mask);
    return compute(position);
}

velora_status LockstepDecoder::compute(int32_t position) {
    if (position >= window_.size()) {
        log_msg(VELORA_LOG_ERROR, "%s: position %d lies outside the KV window of %d", k_loop_name, position,
                window_.size());
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (hooks_.compute) {
        if (velora_status st = hooks_.compute()) return st;
    } else {
        const ggml_status gs = compute_sched_graph(sched_, io_.graph, session_ != nullptr ? session_->n_threads : 0);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "%s: step compute failed (%d)", k_loop_name, static_cast<int>(gs));
            return VELORA_ERR_BACKEND;
        }
    }
    ++steps_;
    return VELORA_OK;
}

// The choice of every open stream after a step: the end token closes a stream, any other token is
// kept (and may close a repeating stream).
void LockstepDecoder::choose(bool first, std::vector<std::vector<int32_t>> &out_tokens) {
    if (io_.out_tokens != nullptr)
        ggml_backend_tensor_get(io_.out_tokens, next_.data(), 0, next_.size() * sizeof(int32_t));
    if (hooks_.choose) hooks_.choose(first, open_, next_);
    for (size_t r = 0; r < next_.size(); ++r) {
        if (!open_[r]) continue;
        if (next_[r] == params_.end_token) {
            open_[r] = 0;
            continue;
        }
        out_tokens[r].push_back(next_[r]);
        if (params_.repetition_guard && !first && stop_on_repetition(out_tokens[r], k_loop_name, VELORA_LOG_WARNING)) {
            open_[r] = 0;
            repeated_[r] = 1;
        }
    }
}

bool LockstepDecoder::any_open() const {
    return std::any_of(open_.begin(), open_.end(), [](uint8_t o) { return o != 0; });
}

bool LockstepDecoder::abort_requested() {
    if (session_ == nullptr || session_->abort_callback == nullptr ||
        !session_->abort_callback(session_->abort_user_data))
        return false;
    session_->aborted = true;
    return true;
}

velora_status LockstepDecoder::decode(int32_t prompt_len, int32_t token_budget, const std::vector<uint8_t> &active,
                                      std::vector<std::vector<int32_t>> &out_tokens, int32_t *out_steps,
                                      std::vector<int32_t> *out_stop_reasons) {
    if (velora_status st = check_batch(prompt_len, active)) return st;
    if (!built_) {
        window_ = StepWindow(params_.n_streams, params_.initial_window, params_.kv_cap);
        if (velora_status st = build(window_.size())) return st;
        built_ = true;
    }
    const size_t n = static_cast<size_t>(params_.n_streams);
    next_.assign(n, params_.end_token);
    open_.assign(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(n));
    repeated_.assign(n, 0);
    out_tokens.assign(n, {});
    steps_ = 0;

    std::vector<int32_t> tokens(n);
    window_.reset(0);
    for (int32_t j = 0; j < prompt_len; ++j) {
        if (abort_requested()) return VELORA_ERR_ABORTED;
        for (size_t k = 0; k < n; ++k)
            tokens[k] = hooks_.prompt_token(static_cast<int32_t>(k), j);
        if (velora_status st = step_at(tokens, j)) return st;
        if (hooks_.after_prompt_step)
            if (velora_status st = hooks_.after_prompt_step(j)) return st;
    }
    choose(true, out_tokens);
    const int32_t max_steps = token_budget >= 2 ? token_budget - 1 : 0;
    const int64_t last = static_cast<int64_t>(prompt_len) + max_steps;
    for (int64_t p64 = prompt_len; p64 < last; ++p64) {
        const int32_t p = static_cast<int32_t>(p64);
        if (abort_requested()) return VELORA_ERR_ABORTED;
        if (!any_open() || p >= window_.cap()) break;
        for (size_t k = 0; k < n; ++k)
            tokens[k] = open_[k] ? next_[k] : params_.end_token;
        if (velora_status st = step_at(tokens, p)) return st;
        choose(false, out_tokens);
    }

    if (out_steps != nullptr) *out_steps = steps_;
    std::vector<int32_t> reasons(n, k_stop_end_token);
    for (size_t r = 0; r < n; ++r) {
        if (!active[r]) continue;
        if (repeated_[r]) {
            reasons[r] = k_stop_repetition;
        } else if (open_[r]) {
            reasons[r] = k_stop_budget;
            if (params_.repetition_guard)
                trim_repetition_at_budget_stop(out_tokens[r], k_loop_name, VELORA_LOG_WARNING);
        }
    }
    if (out_stop_reasons != nullptr) *out_stop_reasons = std::move(reasons);
    return VELORA_OK;
}

} // namespace decode
} // namespace velora
