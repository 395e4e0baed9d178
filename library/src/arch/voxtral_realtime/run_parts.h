// Pieces the offline, streaming and batched runs of voxtral_realtime share, and the run hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "arch/voxtral_realtime/voxtral_realtime_session.h"
#include "stream_table.h"
#include "velora.h"

namespace velora {
namespace voxtral_realtime {

// The delay of the offline and batched runs.
constexpr int32_t k_offline_delay = 30;
// Audio tokens of silence after the recording beyond the delay.
constexpr int32_t k_right_pad_extra = 11;
// The most draft tokens of a speculative pass.
constexpr int32_t k_max_drafts = 8;

// Prompt length for a delay: [bos] + (32 + delay) streaming pads.
inline int32_t prompt_length(int32_t delay) { return 1 + k_left_pad_tokens + delay; }

// Frees the held compute context and makes one of `mib` MiB; 7 after `message` (when given).
velora_status fresh_ctx(Session &s, uint32_t mib, const char *message);

// The session scheduler (16384 nodes) over the session's backends: 0, or 8.
velora_status ensure_sched(Session &s, const Model &m);

// Allocates an built graph on the session scheduler (7 after `alloc_msg`), calls `upload`, sets the
// threads and computes (8 after `compute_msg`); `compute_us` (may be NULL) gets the compute time.
velora_status run_graph(Session &s, const Model &m, ggml_cgraph *graph, const std::function<void()> &upload,
                        const char *alloc_msg, const char *compute_msg, int64_t *compute_us = nullptr);

// The feed-forward norms folded with the scales of `delay` into s.scales (nothing when they are
// held for that delay): 0, 7 or 8.
velora_status compute_ada_scales(Session &s, const Model &m, int32_t delay);

// The generated tokens as text: control tokens dropped, the rest decoded, outer white space trimmed.
std::string detok_generated(const Model &m, const std::vector<int32_t> &ids);

// The draft count a run asks for: 1 by default, the params' field (0 off, below 2 one, at most 8).
int32_t draft_count(const velora_run_params *params);

// Pads, encodes and decodes one recording at `delay` with `drafts` speculative drafts (0: plain).
velora_status forward_buffer(Session &s, const Model &m, const float *pcm, int n_samples, int32_t delay, bool dump,
                             int32_t drafts, std::string &text);

velora_status run(velora_session *session, const float *pcm, int n_samples, const velora_run_params *params);
velora_status run_batch(velora_session *session, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params);
velora_status run_batch_serial(velora_session *session, const float *const *pcm, const int *n_samples, int n,
                               const velora_run_params *params);

VELORA_DECLARE_STREAM_HOOKS();

} // namespace voxtral_realtime
} // namespace velora
