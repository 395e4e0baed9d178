// Building blocks of the families' batch hooks: padded feature batches and their masks, serial and
// sliced batch drivers that keep one result set per utterance, and a greedy batched encoder-decoder
// step loop over one shared decoder graph.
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
// the batch's encode and front-end time. 13 when the abort callback answers true; otherwise 0.
using BatchSliceFn = std::function<velora_status(int32_t index, const float *slice)>;
velora_status decode_batch_slices(velora_session *s, int32_t count, const float *base, int64_t stride,
                                  int64_t batch_encode_us, int64_t batch_frontend_us, const BatchSliceFn &fn);

// Runs a batch one utterance at a time through fn(pcm, samples), one result set per utterance (a
// partial result is kept when the family set the result-valid flag). The session's truncated flag
// ends up telling whether some utterance ended with 18 or 19. 13 on abort; otherwise 0.
using BatchItemFn = std::function<velora_status(const float *pcm, int n_samples)>;
velora_status run_batch_serial(velora_session *s, const float *const *pcm, const int *n_samples, int count,
                               const BatchItemFn &fn);

// Handles of one batched decoder step graph, set by the family's step function.
struct EncDecStepIO {
    ggml_tensor *tokens = nullptr;     // I32, one token id per stream
    ggml_tensor *positions = nullptr;  // I32, one position per stream
    ggml_tensor *kv_rows = nullptr;    // I64, the cache row each stream writes at this step
    ggml_tensor *mask = nullptr;       // F16, streams rows of KV-window values: 0 visible, -inf hidden
    ggml_tensor *out_tokens = nullptr; // I32, the graph's arg-max per stream
    ggml_cgraph *graph = nullptr;
};

// Builds (or rebuilds, when the KV window grows) the step graph for a window of n_kv positions.
using EncDecStepFn = std::function<velora_status(int32_t n_kv, EncDecStepIO &io)>;

// Stop reasons of run_batched_encdec_step_loop.
constexpr int32_t k_stop_end_token = 0;
constexpr int32_t k_stop_budget = 1;
constexpr int32_t k_stop_repetition = 2;

// Greedy decoding of n_streams streams through one shared step graph: the start tokens are fed to
// every stream, then each stream's arg-max is fed back until it produces `end_token`, repeats
// itself, or `token_budget` tokens or the KV cap are reached. The window starts at `initial_window`
// and doubles up to `kv_cap` as positions grow. Streams whose `active` flag is 0 only carry the end
// token. out_tokens gets one list per stream; out_steps and out_stop_reasons (may be NULL) are
// written only on success. 13 on abort, 8 when a step fails to compute, 7 when a grown graph cannot
// be allocated, 1 for an empty batch, no start tokens, a window below 1, a cap below the window or
// start tokens that do not fit the cap, else the step function's status.
velora_status run_batched_encdec_step_loop(velora_session *s, ggml_backend_sched_t sched, const EncDecStepFn &step,
                                           const int32_t *start_tokens, int32_t n_start, int32_t initial_window,
                                           int32_t token_budget, int32_t kv_cap, int32_t end_token, int32_t n_streams,
                                           const std::vector<uint8_t> &active,
                                           std::vector<std::vector<int32_t>> &out_tokens, int32_t *out_steps,
                                           std::vector<int32_t> *out_stop_reasons);

} // namespace velora
