/*
 * Packs variable-length items into padded batches, fills the matching masks, and runs batches item
 * by item on one session. Both runners work through the session's shared result state: they clear
 * it, call the supplied function, then append a snapshot to result_sets. Results therefore follow
 * input order, and an item's failure is recorded in its own entry without ending the batch, while
 * an abort does.
 */
#include "batch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "log.h"
#include "repetition.h"

namespace velora {
namespace {

// A missing or negative length counts as 0, so such an item becomes all padding.
int32_t length_at(const std::vector<int32_t> &lengths, int32_t i) {
    return static_cast<size_t>(i) < lengths.size() ? std::max(lengths[static_cast<size_t>(i)], 0) : 0;
}

// A null tensor counts as success, so a caller may pass one when there is no mask to fill. With
// row_len 4 and lengths {2, 5}, row 0 gets two valid and two padded values and row 1 is fully
// valid, its length cut to 4.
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

// Source channels lie len values apart, output channels padded_len apart. With len 3 and
// padded_len 4, channel 1 is read at offset 3 and written at offset 4, leaving one zero after each
// channel. Longer items are cut to padded_len.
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
            // A channel that the item does not fully contain stays zero instead of being read past
            // the end.
            if (n == 0 || src + n > item.size()) continue;
            std::memcpy(out.data() + (i * static_cast<size_t>(channels) + c) * row, item.data() + src,
                        n * sizeof(float));
        }
    }
}

bool fill_keypad_mask(ggml_tensor *t, const std::vector<int32_t> &lengths, int32_t row_len, int32_t count) {
    // Valid positions get 0 here but 1 in fill_valid_frame_mask, so the two masks are not
    // interchangeable.
    return fill_mask(t, lengths, row_len, count, 0.0f, -1e30f, "fill_keypad_mask");
}

bool fill_valid_frame_mask(ggml_tensor *t, const std::vector<int32_t> &lengths, int32_t row_len, int32_t count) {
    return fill_mask(t, lengths, row_len, count, 1.0f, 0.0f, "fill_valid_frame_mask");
}

velora_status decode_batch_slices(velora_session *s, int32_t count, const float *base, int64_t stride,
                                  int64_t batch_encode_us, int64_t batch_frontend_us, const BatchSliceFn &fn) {
    // Batch times are split evenly with integer division, so 1000 us over 3 items gives 333 each.
    const int64_t share = std::max<int64_t>(count, 1);
    for (int32_t i = 0; i < count; ++i) {
        // Checked before each item; results already appended stay in result_sets.
        if (s->abort_requested()) return VELORA_ERR_ABORTED;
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
    // The session's truncated flag is reset for each item, so this keeps the batch-wide answer,
    // and each return writes it back.
    bool capped = false;
    for (int i = 0; i < count; ++i) {
        if (s->abort_requested()) {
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
        // A null or empty item skips the call but still gets an entry below, which keeps
        // result_sets aligned with the input.
        if (item != nullptr && n > 0) {
            st = fn(item, n);
            if (st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION) capped = true;
        }

        // A failed item that left a valid result is captured with its status, so partial text is
        // not lost; otherwise only the status is stored.
        if (st == VELORA_OK || s->result.result_valid) {
            s->result_sets.push_back(s->capture_result(st));
        } else {
            velora_session::ResultSet empty;
            empty.status = st;
            s->result_sets.push_back(std::move(empty));
        }
        // The item that was interrupted has its entry by now, unlike an abort seen at the top of
        // the loop.
        if (st == VELORA_ERR_ABORTED) {
            s->truncated = capped;
            return VELORA_ERR_ABORTED;
        }
    }
    s->truncated = capped;
    return VELORA_OK;
}

} // namespace velora
