// Pieces of the canary_qwen run that the single and the batched run share.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_session.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace canary_qwen {

// Compute-context sizes of the encoder, the prefill and the step graphs, in MiB.
constexpr int32_t k_ctx_encoder_mib = 32;
constexpr int32_t k_ctx_prefill_mib = 32;
constexpr int32_t k_ctx_step_mib = 16;

// The log-mel of n samples into `mel` (mel-major) with the NeMo padding frame dropped: 0, or the front
// end's status after its line (with `quiet`, no line).
velora_status compute_mel(const CanaryQwenModel &m, const float *pcm, int n, int threads, std::vector<float> &mel,
                          int32_t &n_frames, bool quiet = false);

// 0 when the encoder's position table holds the frames of n_mel_frames mel frames, else 17 after the
// line "<caller>: input too long — ..." (no line when `caller` is NULL).
velora_status check_encoder_length(const CanaryQwenHParams &hp, int32_t n_mel_frames, const char *caller);

// The encoder and the projection over `mel`: the audio rows into `audio`, their count into n_audio,
// the compute time into encode_us. 0, 4, 7 or 8 after the line of the failing step (`quiet`: none).
velora_status encode_audio(CanaryQwenSession &s, const CanaryQwenModel &m, const std::vector<float> &mel,
                           int32_t n_frames, std::vector<float> &audio, int32_t &n_audio, int64_t &encode_us,
                           bool quiet = false);

// prefix, n_audio audio locator ids, suffix.
std::vector<int32_t> build_prompt(const CanaryQwenModel &m, int32_t n_audio);

// One segment of the decoded text (a trailing end token dropped) over the clip's n samples.
void shape_result(const CanaryQwenModel &m, std::vector<int32_t> tokens, int64_t n_samples,
                  velora_session::ResultSet &out);

velora_status run(velora_session *session, const float *pcm, int n_samples, const velora_run_params *params);
velora_status run_batch(velora_session *session, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params);

} // namespace canary_qwen
} // namespace velora
