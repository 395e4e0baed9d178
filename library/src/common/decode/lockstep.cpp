/*
 * Decodes several streams through one step graph, one token per stream and step. decode feeds a
 * prompt and moves all streams through the same positions, while resume continues streams that
 * each have their own token and position. Both set up the state with begin_pass, loop in
 * steps_until_closed, where choose and keep record tokens and close streams, and report through
 * finish. The graph is built on first use, kept for later passes and rebuilt when the window
 * grows.
 */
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

// Larger tensors pass, since uploads write only the first n values. A tensor without a buffer
// fails because there is nowhere to upload to.
bool holds(const ggml_tensor *t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && t->buffer != nullptr && ggml_nelements(t) >= n;
}

} // namespace

LockstepDecoder::LockstepDecoder(SessionCore *s, ggml_backend_sched_t sched, const LockstepParams &params,
                                 LockstepHooks hooks)
    : session_(s), sched_(sched), params_(params), hooks_(std::move(hooks)) {}

// Runs before the graph is built, so a refused batch costs no allocation. active may be longer
// than n_streams; entries past that count are ignored.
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

// built_ is set only after a successful build, so a failed one is tried again on the next call.
velora_status LockstepDecoder::ensure_built() {
    if (built_) return VELORA_OK;
    window_ = StepWindow(params_.n_streams, params_.initial_window, params_.kv_cap);
    if (velora_status st = build(window_.size())) return st;
    built_ = true;
    return VELORA_OK;
}

// The build hook's graph for `n_kv` positions, with its inputs checked against the batch.
velora_status LockstepDecoder::build(int32_t n_kv) {
    // Cleared first, so a field the hook leaves unset fails the checks below instead of keeping a
    // tensor of the previous graph.
    io_ = EncDecStepIO{};
    if (velora_status st = hooks_.build(n_kv, io_)) return st;
    // Widened so that n * n_kv is a 64-bit product: 4 streams and 256 positions need a mask of
    // 1024 values.
    const int64_t n = params_.n_streams;
    // Without a choose hook the graph's arg-max is the only source of the next tokens, so it is
    // required just in that case.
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

// Every reason starts as end_token, so only the repetition and budget stops have to write one.
// next_ must have its full size here because choose reads the arg-max straight into it.
void LockstepDecoder::begin_pass(const std::vector<uint8_t> &active) {
    const size_t n = static_cast<size_t>(params_.n_streams);
    next_.assign(n, params_.end_token);
    open_.assign(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(n));
    reason_.assign(n, StopReason::end_token);
    steps_ = 0;
}

// Grows the window (rebuilding the graph) when `position` lies past it, then steps every stream at
// `position` (the same cache row, the position shown in the mask).
velora_status LockstepDecoder::step_at(const std::vector<int32_t> &tokens, int32_t position) {
    // A rebuild replaces io_, so it has to come before any input is written.
    if (window_.grow_to(position)) {
        const velora_status st = build(window_.size());
        if (st == VELORA_ERR_OUT_OF_MEMORY)
            log_msg(VELORA_LOG_ERROR,
                    "%s: step graph allocation failed — out of memory. Lower "
                    "velora_session_params.n_ctx or the batch size.",
                    k_loop_name);
        if (st != VELORA_OK) return st;
    }
    // If the position is still outside the window after the attempt to grow, there is no cache row
    // for it, so the step is refused.
    if (position >= window_.size()) {
        log_msg(VELORA_LOG_ERROR, "%s: position %d lies outside the KV window of %d", k_loop_name, position,
                window_.size());
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const size_t n = tokens.size();
    // Shown before the upload, which sends the mask, so that the step can attend to the position
    // it writes.
    window_.reveal(position);
    return upload_and_compute(tokens, std::vector<int32_t>(n, position), std::vector<int64_t>(n, position));
}

// Steps every stream at its own position: an ended stream feeds its last token again, its cache row
// kept inside the window.
velora_status LockstepDecoder::step_streams() {
    // A stream that closed at the cap has a position one past the last row: in a window of 8,
    // position 8 goes to row 7, while the positions input still receives 8. choose skips closed
    // streams, so that output is not used.
    const int32_t last_row = window_.size() - 1;
    std::vector<int64_t> rows(position_.size());
    for (size_t r = 0; r < rows.size(); ++r)
        rows[r] = std::min(std::max(position_[r], 0), last_row);
    return upload_and_compute(fed_, position_, rows);
}

velora_status LockstepDecoder::upload_and_compute(const std::vector<int32_t> &tokens,
                                                  const std::vector<int32_t> &positions,
                                                  const std::vector<int64_t> &rows) {
    const size_t n = tokens.size();
    ggml_backend_tensor_set(io_.tokens, tokens.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(io_.positions, positions.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(io_.kv_rows, rows.data(), 0, n * sizeof(int64_t));
    window_.upload(io_.mask);
    // The hook replaces the scheduler run and its status is passed on unchanged; without a session
    // the scheduler run gets a thread count of 0.
    if (hooks_.compute) {
        if (velora_status st = hooks_.compute()) return st;
    } else {
        const ggml_status gs = compute_sched_graph(sched_, io_.graph, session_ != nullptr ? session_->n_threads : 0);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "%s: step compute failed (%d)", k_loop_name, static_cast<int>(gs));
            return VELORA_ERR_BACKEND;
        }
    }
    // Counts successful steps only. In shared mode this is also the next position: after a prompt
    // of 3 tokens it is 3, where the first chosen token is fed.
    ++steps_;
    return VELORA_OK;
}

// The choice of every open stream after a step.
void LockstepDecoder::choose(bool first, int32_t token_budget, std::vector<std::vector<int32_t>> &out_tokens) {
    // Read before the hook runs, so the hook finds the arg-max in next_ and may overwrite it.
    if (io_.out_tokens != nullptr)
        ggml_backend_tensor_get(io_.out_tokens, next_.data(), 0, next_.size() * sizeof(int32_t));
    if (hooks_.choose) hooks_.choose(first, open_, next_);
    for (size_t r = 0; r < next_.size(); ++r)
        if (open_[r]) keep(r, next_[r], first, token_budget, out_tokens);
}

// Stream r's token: the end token closes the stream; any other token is kept and may close it on a
// repetition, the budget or a next position at the cap. A resumed stream advances to its next
// position (shown in its mask row) with every token it keeps.
void LockstepDecoder::keep(size_t r, int32_t token, bool first, int32_t token_budget,
                           std::vector<std::vector<int32_t>> &out_tokens) {
    std::vector<int32_t> &list = out_tokens[r];
    const bool end = token == params_.end_token;
    // With keep_end_token the end token joins the list too, but it still closes the stream below.
    if (!end || params_.keep_end_token) list.push_back(token);
    int32_t next_position = 0;
    if (shared_position_) {
        // The step just computed is already counted, so steps_ is the position the next token
        // would take.
        next_position = static_cast<int32_t>(steps_);
    } else {
        // Updated even when this token closes the stream, because step_streams goes on feeding the
        // stream from fed_ and position_ while others are open.
        fed_[r] = token;
        next_position = ++position_[r];
        window_.reveal_row(static_cast<int32_t>(r), next_position);
    }
    if (end) {
        open_[r] = 0;
        return;
    }
    // The first choice after the prompt is exempt. Repetition is tested before the budget, so a
    // token that meets both is reported as repetition and finish does not trim that list.
    if (params_.repetition_guard && !first && stop_on_repetition(list, k_loop_name, VELORA_LOG_WARNING)) {
        open_[r] = 0;
        reason_[r] = StopReason::repetition;
    } else if (static_cast<int64_t>(list.size()) >= token_budget || next_position >= window_.cap()) {
        open_[r] = 0;
        reason_[r] = StopReason::budget;
    }
}

bool LockstepDecoder::any_open() const {
    return std::any_of(open_.begin(), open_.end(), [](uint8_t o) { return o != 0; });
}

velora_status LockstepDecoder::steps_until_closed(int32_t token_budget, std::vector<std::vector<int32_t>> &out_tokens) {
    const size_t n = static_cast<size_t>(params_.n_streams);
    std::vector<int32_t> tokens(n);
    // The batch keeps its full width until the last stream closes, so the longest stream sets the
    // number of steps.
    while (any_open()) {
        if (session_ != nullptr && session_->abort_requested()) return VELORA_ERR_ABORTED;
        if (shared_position_) {
            // The graph needs a token for each stream, so closed ones get the end token as filler.
            for (size_t k = 0; k < n; ++k)
                tokens[k] = open_[k] ? next_[k] : params_.end_token;
            if (velora_status st = step_at(tokens, steps_)) return st;
        } else if (velora_status st = step_streams()) {
            return st;
        }
        choose(false, token_budget, out_tokens);
    }
    return VELORA_OK;
}

void LockstepDecoder::finish(const std::vector<uint8_t> &active, std::vector<std::vector<int32_t>> &out_tokens,
                             int32_t *out_steps, std::vector<int32_t> *out_stop_reasons) {
    if (out_steps != nullptr) *out_steps = steps_;
    // Inactive streams keep the end-token code, so the reasons line up with the stream indices.
    std::vector<int32_t> reasons(reason_.size(), k_stop_end_token);
    for (size_t r = 0; r < reason_.size(); ++r) {
        if (!active[r]) continue;
        reasons[r] = stop_code(reason_[r]);
        // Applied only to active streams that the budget closed, once the whole batch is done.
        if (reason_[r] == StopReason::budget && params_.repetition_guard)
            trim_repetition_at_budget_stop(out_tokens[r], k_loop_name, VELORA_LOG_WARNING);
    }
    if (out_stop_reasons != nullptr) *out_stop_reasons = std::move(reasons);
}

velora_status LockstepDecoder::decode(int32_t prompt_len, int32_t token_budget, const std::vector<uint8_t> &active,
                                      std::vector<std::vector<int32_t>> &out_tokens, int32_t *out_steps,
                                      std::vector<int32_t> *out_stop_reasons) {
    if (velora_status st = check_batch(prompt_len, active)) return st;
    if (velora_status st = ensure_built()) return st;
    // Selects the branch taken by keep and steps_until_closed, so it must be set before the first
    // choice.
    shared_position_ = true;
    begin_pass(active);
    const size_t n = static_cast<size_t>(params_.n_streams);
    out_tokens.assign(n, {});

    std::vector<int32_t> tokens(n);
    window_.reset(0);
    // The prompt goes in one token per step for all streams, inactive ones included, because they
    // share the position. With 4 prompt tokens this fills positions 0 .. 3.
    for (int32_t j = 0; j < prompt_len; ++j) {
        if (session_ != nullptr && session_->abort_requested()) return VELORA_ERR_ABORTED;
        for (size_t k = 0; k < n; ++k)
            tokens[k] = hooks_.prompt_token(static_cast<int32_t>(k), j);
        if (velora_status st = step_at(tokens, j)) return st;
        // Called before the next step, while the graph's outputs still belong to prompt token j.
        if (hooks_.after_prompt_step)
            if (velora_status st = hooks_.after_prompt_step(j)) return st;
    }
    // Only the last prompt step's output is turned into tokens; those of the earlier steps are not
    // read here.
    choose(true, token_budget, out_tokens);
    // On an abort or a failed step finish is skipped: out_steps and out_stop_reasons stay as they
    // were, and out_tokens holds what was kept so far.
    if (velora_status st = steps_until_closed(token_budget, out_tokens)) return st;
    finish(active, out_tokens, out_steps, out_stop_reasons);
    return VELORA_OK;
}

velora_status LockstepDecoder::resume(const StreamStart &start, int32_t token_budget,
                                      std::vector<std::vector<int32_t>> &out_tokens, int32_t *out_steps,
                                      std::vector<int32_t> *out_stop_reasons) {
    // A negative count becomes 0 before the cast, which would otherwise turn it into a huge size.
    const size_t n = params_.n_streams > 0 ? static_cast<size_t>(params_.n_streams) : 0;
    // The cap must equal the window because step_streams neither grows the window nor rebuilds the
    // graph. out_tokens must already have one list per stream, as it is appended to and not
    // cleared.
    if (n == 0 || start.active.size() < n || start.tokens.size() < n || start.positions.size() < n ||
        out_tokens.size() < n || params_.initial_window < 1 || params_.kv_cap != params_.initial_window) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid batch (%d streams, window %d, cap %d)", k_loop_name, params_.n_streams,
                params_.initial_window, params_.kv_cap);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (velora_status st = ensure_built()) return st;
    shared_position_ = false;
    begin_pass(start.active);
    fed_.assign(start.tokens.begin(), start.tokens.begin() + static_cast<std::ptrdiff_t>(n));
    position_.assign(start.positions.begin(), start.positions.begin() + static_cast<std::ptrdiff_t>(n));
    window_.reset(0);
    for (size_t r = 0; r < n; ++r) {
        if (!open_[r]) continue;
        // A stream that starts on the end token closes without keeping anything, and its reason
        // stays end_token.
        if (fed_[r] == params_.end_token) open_[r] = 0;
        // Shows the cached positions and the one about to be written: position 5 in a window of 8
        // opens 0 .. 5. The limit keeps a larger start position from reaching past the mask row.
        const int32_t last = std::min(position_[r], window_.size() - 1);
        for (int32_t j = 0; j <= last; ++j)
            window_.reveal_row(static_cast<int32_t>(r), j);
    }
    if (velora_status st = steps_until_closed(token_budget, out_tokens)) return st;
    finish(start.active, out_tokens, out_steps, out_stop_reasons);
    return VELORA_OK;
}

} // namespace decode

// Runs one decode with a decoder that lives for this call, so the graph is built anew each time
// and does not carry over to the next batch.
velora_status run_batched_encdec_step_loop(SessionCore *s, ggml_backend_sched_t sched,
                                           const std::function<velora_status(int32_t, EncDecStepIO &)> &step_fn,
                                           const int32_t *start_tokens, int32_t start_count, int32_t initial_window,
                                           int32_t token_budget, int32_t kv_cap, int32_t end_token, int32_t n_streams,
                                           const std::vector<uint8_t> &active,
                                           std::vector<std::vector<int32_t>> &out_tokens, int32_t *out_steps,
                                           std::vector<int32_t> *out_stop_reasons) {
    if (start_tokens == nullptr || !step_fn) {
        log_msg(VELORA_LOG_ERROR, "%s: no start tokens or step fn", decode::k_loop_name);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    decode::LockstepHooks hooks;
    hooks.build = step_fn;
    // The stream index is ignored, so all streams get the same prompt. Only the pointer is
    // captured; the array must stay valid until decode returns and hold start_count tokens.
    hooks.prompt_token = [start_tokens](int32_t, int32_t j) { return start_tokens[j]; };
    decode::LockstepDecoder decoder(s, sched, {n_streams, initial_window, kv_cap, end_token, true}, std::move(hooks));
    return decoder.decode(start_count, token_budget, active, out_tokens, out_steps, out_stop_reasons);
}

} // namespace velora
