// The whisper batch hook: clips of at most one window decoded together in lockstep on GPU
// backends, everything else clip by clip through the single-clip run.
#pragma once

#include "velora.h"

namespace velora {
namespace whisper {

// The run_batch hook: one result set per clip, in clip order, on the session's list.
velora_status whisper_run_batch(velora_session *s, const float *const *pcm, const int *n, int count,
                                const velora_run_params *params);

// Every clip through whisper_run in order; a NULL or empty clip gets a result set with status
// VELORA_ERR_INVALID_ARGUMENT.
velora_status whisper_run_batch_serial(velora_session *s, const float *const *pcm, const int *n, int count,
                                       const velora_run_params *params);

} // namespace whisper
} // namespace velora
