#include "batch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "log.h"
#include "repetition.h"

namespace velora {
namespace {

bool abort_polled(velora_session *s) {
    if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
    s->aborted = true;
    return true;
}

int32_t length_at(const std::vector<int32_t> &lengths, int32_t i) {
    return static_cast<size_t>(i) < lengths.size() ? std::max(lengths[static_cast<size_t>(i)], 0) : 0;
}

bool fill_mask(ggml_tensor *t, const std::vector<int32_t> &lengths, int32_t row_len, int32_t count, float valid,
               float padded, const char *what) {
    if (t == nullptr) return true;
    if (row_len < 0 || count < 0) return false;
    const size_t n = static_cast<size_t>(row_len) * static_cast<size_t>(count);
    if (t->type != GGML_TYPE_F32 || t->buffer == nullptr || ggml_nbytes(t) < n * sizeof(float)) {
        log_msg(VELORA_LOG_ERROR, "%s: tensor '%s' cannot take %d x %d F32 values", what, t->name, count, row_len);
        return false;
    }
    std::vector<float> mask(n, padded);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t valid_cols = std::min(length_at(lengths, i), row_len);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i) * row_len, valid_cols, valid);
    }
    if (n > 0) ggml_backend_tensor_set(t, mask.data(), 0, n * sizeof(float));
    return true;
}

} // namespace

void pack_pad_channel_major(std::vector<float> &out, const std::vector<std::vector<float>> &items,
                            const std::vector<int32_t> &lengths, int32_t channels, int32_t padded_len) {
    out.clear();
    if (items.empty() || channels < 1 || padded_len < 1) return;
    const size_t row = static_cast<size_t>(padded_len);
    out.assign(items.size() * static_cast<size_t>(channels) * row, 0.0f);
    for (size_t i = 0; i < items.size(); ++i) {
        const size_t len = static_cast<size_t>(length_at(lengths, static_cast<int32_t>(i)));
        const size_t n = std::min(len, row);
        const std::vector<float> &item = items[i];
        for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
            const size_t src = c * len;
            if (n == 0 || src + n > item.size()) continue;
            std::memcpy(out.data() + (i * static_cast<size_t>(channels) + c) * row, item.data() + src,
                        n * sizeof(float));
        }
    }
}

bool fill_keypad_mask(ggml_tensor *t, const std::vector<int32_t> &lengths, int32_t row_len, int32_t count) {
    return fill_mask(t, lengths, row_len, count, 0.0f, -1e30f, "fill_keypad_mask");
}

bool fill_valid_frame_mask(ggml_tensor *t, const std::vector<int32_t> &lengths, int32_t row_len, int32_t count) {
    return fill_mask(t, lengths, row_len, count, 1.0f, 0.0f, "fill_valid_frame_mask");
}

velora_status decode_batch_slices(velora_session *s, int32_t count, const float *base, int64_t stride,
                                  int64_t batch_encode_us, int64_t batch_frontend_us, const BatchSliceFn &fn) {
    const int64_t share = std::max<int64_t>(count, 1);
    for (int32_t i = 0; i < count; ++i) {
        if (abort_polled(s)) return VELORA_ERR_ABORTED;
        s->clear_result();
        const float *slice = base != nullptr ? base + static_cast<int64_t>(i) * stride : nullptr;
        const velora_status st = fn(i, slice);
        velora_session::ResultSet r = s->capture_result(st);
        r.frontend_us = batch_frontend_us / share;
        r.encode_us = batch_encode_us / share;
        s->result_sets.push_back(std::move(r));
    }
    return VELORA_OK;
}

velora_status run_batch_serial(velora_session *s, const float *const *pcm, const int *n_samples, int count,
                               const BatchItemFn &fn) {
    bool capped = false;
    for (int i = 0; i < count; ++i) {
        if (abort_polled(s)) {
            s->truncated = capped;
            return VELORA_ERR_ABORTED;
        }
        s->clear_result();
        s->truncated = false;
        s->repetition = false;
        s->frontend_us = 0;
        s->encode_us = 0;
        s->decode_us = 0;

        const float *item = pcm != nullptr ? pcm[i] : nullptr;
        const int n = n_samples != nullptr ? n_samples[i] : 0;
        velora_status st = VELORA_ERR_INVALID_ARGUMENT;
        if (item != nullptr && n > 0) {
            st = fn(item, n);
            if (st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION) capped = true;
        }

        if (st == VELORA_OK || s->result_valid) {
            s->result_sets.push_back(s->capture_result(st));
        } else {
            velora_session::ResultSet empty;
            empty.status = st;
            s->result_sets.push_back(std::move(empty));
        }
        if (st == VELORA_ERR_ABORTED) {
            s->truncated = capped;
            return VELORA_ERR_ABORTED;
        }
    }
    s->truncated = capped;
    return VELORA_OK;
}

namespace {

const char k_loop_name[] = "batched decode";

bool holds(const ggml_tensor *t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && t->buffer != nullptr && ggml_nelements(t) >= n;
}

// State of one greedy batched decode; see run_batched_encdec_step_loop.
struct StepLoop {
    StepLoop(velora_session *s, ggml_backend_sched_t sched, const EncDecStepFn &step, int32_t n_streams,
             int32_t end_token, int32_t kv_cap)
        : s_(s), sched_(sched), step_(step), n_(static_cast<size_t>(n_streams)), end_(end_token), cap_(kv_cap),
          zero_(ggml_fp32_to_fp16(0.0f)), hidden_(ggml_fp32_to_fp16(-INFINITY)), input_(n_), positions_(n_),
          kv_rows_(n_), output_(n_), last_(n_), finished_(n_), repeated_(n_) {}

    velora_status build(int32_t window) {
        io_ = EncDecStepIO{};
        if (velora_status st = step_(window, io_)) return st;
        const int64_t n = static_cast<int64_t>(n_);
        if (sched_ == nullptr || io_.graph == nullptr || !holds(io_.tokens, GGML_TYPE_I32, n) ||
            !holds(io_.positions, GGML_TYPE_I32, n) || !holds(io_.kv_rows, GGML_TYPE_I64, n) ||
            !holds(io_.mask, GGML_TYPE_F16, n * window) || !holds(io_.out_tokens, GGML_TYPE_I32, n)) {
            log_msg(VELORA_LOG_ERROR, "%s: step graph inputs do not fit %d streams x %d positions", k_loop_name,
                    static_cast<int>(n_), window);
            return VELORA_ERR_BACKEND;
        }
        window_ = window;
        return VELORA_OK;
    }

    // Before the step at position p: widens the window (and rebuilds the graph) when p lies past it.
    velora_status grow(int32_t p) {
        if (p < window_) return VELORA_OK;
        int64_t wider = window_;
        while (wider <= p && wider < cap_)
            wider *= 2;
        const int32_t next = static_cast<int32_t>(std::min<int64_t>(wider, cap_));
        if (next == window_) return VELORA_OK;
        std::vector<ggml_fp16_t> mask(n_ * static_cast<size_t>(next), hidden_);
        for (size_t r = 0; r < n_; ++r)
            std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r * next), p, zero_);
        mask_.swap(mask);
        const velora_status st = build(next);
        if (st == VELORA_ERR_OUT_OF_MEMORY)
            log_msg(VELORA_LOG_ERROR,
                    "%s: step graph allocation failed — out of memory. Lower "
                    "velora_session_params.n_ctx or the batch size.",
                    k_loop_name);
        return st;
    }

    velora_status step(int32_t p) {
        if (p >= window_) {
            log_msg(VELORA_LOG_ERROR, "%s: position %d lies outside the KV window of %d", k_loop_name, p, window_);
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        for (size_t r = 0; r < n_; ++r) {
            positions_[r] = p;
            kv_rows_[r] = p;
            mask_[r * static_cast<size_t>(window_) + static_cast<size_t>(p)] = zero_;
        }
        ggml_backend_tensor_set(io_.tokens, input_.data(), 0, n_ * sizeof(int32_t));
        ggml_backend_tensor_set(io_.positions, positions_.data(), 0, n_ * sizeof(int32_t));
        ggml_backend_tensor_set(io_.kv_rows, kv_rows_.data(), 0, n_ * sizeof(int64_t));
        ggml_backend_tensor_set(io_.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
        const ggml_status gs = ggml_backend_sched_graph_compute(sched_, io_.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "%s: step compute failed (%d)", k_loop_name, static_cast<int>(gs));
            return VELORA_ERR_BACKEND;
        }
        ggml_backend_tensor_get(io_.out_tokens, output_.data(), 0, n_ * sizeof(int32_t));
        ++steps_;
        return VELORA_OK;
    }

    void take_outputs(std::vector<std::vector<int32_t>> &lists, bool guard) {
        for (size_t r = 0; r < n_; ++r) {
            if (finished_[r]) continue;
            last_[r] = output_[r];
            if (output_[r] == end_) {
                finished_[r] = 1;
                continue;
            }
            lists[r].push_back(output_[r]);
            if (guard && stop_on_repetition(lists[r], k_loop_name, VELORA_LOG_WARNING)) {
                finished_[r] = 1;
                repeated_[r] = 1;
            }
        }
    }

    bool abort_requested() { return s_ != nullptr && abort_polled(s_); }
    bool all_finished() const {
        return std::all_of(finished_.begin(), finished_.end(), [](uint8_t f) { return f != 0; });
    }

    velora_session *s_;
    ggml_backend_sched_t sched_;
    const EncDecStepFn &step_;
    size_t n_;
    int32_t end_;
    int32_t cap_;
    ggml_fp16_t zero_;
    ggml_fp16_t hidden_;
    EncDecStepIO io_;
    int32_t window_ = 0;
    std::vector<ggml_fp16_t> mask_;
    std::vector<int32_t> input_;
    std::vector<int32_t> positions_;
    std::vector<int64_t> kv_rows_;
    std::vector<int32_t> output_;
    std::vector<int32_t> last_;
    std::vector<uint8_t> finished_;
    std::vector<uint8_t> repeated_;
    int32_t steps_ = 0;
};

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

    StepLoop loop(s, sched, step, n_streams, end_token, kv_cap);
    if (velora_status st = loop.build(initial_window)) return st;
    loop.mask_.assign(static_cast<size_t>(n_streams) * static_cast<size_t>(initial_window),
                      ggml_fp32_to_fp16(-INFINITY));
    const size_t n = static_cast<size_t>(n_streams);
    for (size_t r = 0; r < n; ++r)
        loop.finished_[r] = active[r] ? 0 : 1;
    out_tokens.assign(n, {});

    for (int32_t i = 0; i < n_start; ++i) {
        if (loop.abort_requested()) return VELORA_ERR_ABORTED;
        if (velora_status st = loop.grow(i)) return st;
        std::fill(loop.input_.begin(), loop.input_.end(), start_tokens[i]);
        if (velora_status st = loop.step(i)) return st;
    }
    loop.take_outputs(out_tokens, false);

    if (token_budget >= 2) {
        const int64_t last_p = static_cast<int64_t>(n_start) + token_budget - 2;
        for (int64_t p64 = n_start; p64 <= last_p; ++p64) {
            const int32_t p = static_cast<int32_t>(p64);
            if (loop.abort_requested()) return VELORA_ERR_ABORTED;
            if (loop.all_finished() || p >= kv_cap) break;
            if (velora_status st = loop.grow(p)) return st;
            for (size_t r = 0; r < n; ++r)
                loop.input_[r] = loop.finished_[r] ? end_token : loop.last_[r];
            if (velora_status st = loop.step(p)) return st;
            loop.take_outputs(out_tokens, true);
        }
    }

    if (out_steps != nullptr) *out_steps = loop.steps_;
    std::vector<int32_t> reasons(n, k_stop_end_token);
    for (size_t r = 0; r < n; ++r) {
        if (!active[r]) continue;
        if (loop.repeated_[r]) {
            reasons[r] = k_stop_repetition;
        } else if (!loop.finished_[r]) {
            reasons[r] = k_stop_budget;
            trim_repetition_at_budget_stop(out_tokens[r], k_loop_name, VELORA_LOG_WARNING);
        }
    }
    if (out_stop_reasons != nullptr) *out_stop_reasons = std::move(reasons);
    return VELORA_OK;
}

} // namespace velora
