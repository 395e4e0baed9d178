// Pieces of the moss run that the single and the batched run share.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moss/moss_model.h"
#include "arch/moss/moss_session.h"
#include "common/nn/causal_lm.h"
#include "velora.h"

namespace velora {
namespace moss {

constexpr int32_t k_generation_reserve = 256;

// Tokens an utterance of n_audio audio tokens may generate, the first included:
// min(max(2 x n_audio, 128) + 128, room).
int32_t generation_budget(int32_t n_audio, int32_t room);

// The prefill graphs' refusals for a T-token prompt in chunks of `chunk`, checked before the decoder
// is built: 0, 4 (no prompt, no cache) or 7 (a prompt longer than the cache).
velora_status check_prefill(const causal_lm::KvCache &kv, int32_t T, int32_t chunk);

// The single-utterance run hook.
velora_status run(velora_session *session, const float *pcm, int n_samples, const velora_run_params *params);

// The batch hook.
velora_status run_batch(velora_session *session, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params);

} // namespace moss
} // namespace velora
