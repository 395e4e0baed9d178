// Building blocks of the families' batch hooks: padded feature batches and their masks, and serial
// and sliced batch drivers that keep one result set per utterance. The lockstep decoder loop is in
// common/decode/lockstep.h.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "session.h"
#include "velora.h"

namespace velora {

// items[i] holds `channels` rows of lengths[i] values each. `out` becomes items.size() x channels x
// padded_len zeros with row c of item i at (i x channels + c) x padded_len. Rows longer than
// padded_len are cut there; rows that `items[i]` does not hold stay zero.
void pack_pad_channel_major(std::vector<float> &out, const std::vector<std::vector<float>> &items,
                            const std::vector<int32_t> &lengths, int32_t channels, int32_t padded_len);

// Additive F32 mask of `count` rows of `row_len`: 0 below the item's length, -1e30 from it on.
// Uploaded to `t`; NULL does nothing. A tensor that is not F32 or too small is left alone (false,
// with an error line).
bool fill_keypad_mask(ggml_tensor *t, const std::vector<int32_t> &lengths, int32_t row_len, int32_t count);

// The same shape with 1.0 for valid columns and 0.0 elsewhere.
bool fill_valid_frame_mask(ggml_tensor *t, const std::vector<int32_t> &lengths, int32_t row_len, int32_t count);

// Decodes the utterances of one encoded batch one by one: fn(index, base + index x stride) for each
// (slice NULL when base is NULL), one result set per utterance carrying fn's status and its share of
// the batch's encode and front-end time. VELORA_ERR_ABORTED when the abort callback answers true;
// otherwise VELORA_OK.
using BatchSliceFn = std::function<velora_status(int32_t index, const float *slice)>;
velora_status decode_batch_slices(velora_session *s, int32_t count, const float *base, int64_t stride,
                                  int64_t batch_encode_us, int64_t batch_frontend_us, const BatchSliceFn &fn);

// Runs a batch one utterance at a time through fn(pcm, samples), one result set per utterance (a
// partial result is kept when the family set the result-valid flag). The session's truncated flag
// ends up telling whether some utterance ended with VELORA_ERR_OUTPUT_TRUNCATED or
// VELORA_ERR_OUTPUT_REPETITION. VELORA_ERR_ABORTED on abort; otherwise VELORA_OK.
using BatchItemFn = std::function<velora_status(const float *pcm, int n_samples)>;
velora_status run_batch_serial(velora_session *s, const float *const *pcm, const int *n_samples, int count,
                               const BatchItemFn &fn);

} // namespace velora
