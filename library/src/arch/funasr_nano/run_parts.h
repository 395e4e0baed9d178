// Pieces of the funasr_nano run that the single and the batched run share, and the two run hooks.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_session.h"
#include "velora.h"

namespace velora {
namespace funasr_nano {

constexpr uint64_t k_ctx_encoder = 32u << 20;
constexpr uint64_t k_ctx_adaptor = 8u << 20;
constexpr uint64_t k_ctx_prefill = 16u << 20;
constexpr uint64_t k_ctx_step = 8u << 20;
constexpr uint64_t k_ctx_batched_prefill = 32u << 20;
constexpr uint64_t k_ctx_batched_step = 16u << 20;

// Frees the session's compute context and makes one of `mib` MiB: 0 or 7.
velora_status reset_ctx(FunAsrNanoSession *s, int mib);

// The encoder and adaptor over s.features (T frames): the adaptor output, llm_dim floats a frame,
// in s.audio_embd; the encoder's computation time in `encode_us`. `quiet` leaves the error lines
// out (the batched run skips an utterance instead). 4, 7 or 8 on failure.
velora_status encode_and_adapt(FunAsrNanoSession &s, const FunAsrNanoModel &m, int T, bool quiet, int64_t &encode_us);

// The context a run decodes in: the session's n_ctx when it is below the model's, else the model's.
int32_t run_context(const FunAsrNanoSession &s, const FunAsrNanoModel &m);

// The result of decoded tokens: one trailing eos dropped, the text as full and raw text, one segment.
void shape_result(const FunAsrNanoModel &m, std::vector<int32_t> tokens, int64_t n_samples,
                  velora_session::ResultSet &out);

velora_status run(velora_session *session, const float *pcm, int n_samples, const velora_run_params *params);
velora_status run_batch(velora_session *session, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params);
velora_status run_batch_serial(FunAsrNanoSession *s, const float *const *pcm, const int *n_samples, int n,
                               const velora_run_params *params);

} // namespace funasr_nano
} // namespace velora
