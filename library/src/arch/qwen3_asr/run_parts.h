// Pieces of the qwen3_asr run that the single and the batched run share.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_session.h"
#include "velora.h"

namespace velora {
namespace qwen3_asr {

constexpr uint64_t k_ctx_encoder = 16u << 20;
constexpr uint64_t k_ctx_step = 8u << 20;
constexpr uint64_t k_ctx_batched_prefill = 32u << 20;

// Frees the held compute context and makes one of `mib` MiB: 0 or 7.
velora_status reset_compute_ctx(QwenAsrSession &s, uint32_t mib);

// Uploads the subsample output and the positional table, computes the encoder graph: 0, 7 or 8.
velora_status compute_encoder(QwenAsrSession &s, const QwenAsrModel &m, EncoderGraph &g,
                              const std::vector<float> &subsampled);

// The prompt as the decoder's prefill takes it: at least one prompt and one audio row, and the
// prefix, the audio rows and the suffix make the prompt; false after the decoder's error line.
bool prefill_arguments_ok(int32_t t_prompt, int32_t t_enc, int32_t prefix, int32_t suffix);

// The single-utterance run hook.
velora_status run(velora_session *session, const float *pcm, int n_samples, const velora_run_params *params);

// The batch hook.
velora_status run_batch(velora_session *session, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params);

} // namespace qwen3_asr
} // namespace velora
