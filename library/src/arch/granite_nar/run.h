// The granite_speech_nar run hook: a CTC-pooled draft corrected in one non-causal decoder pass.
#pragma once

#include "velora.h"

struct velora_session;

namespace velora {
namespace granite_nar {

// 0; 1 (arguments, no front end, under two mel frames), the front end's status, 4 (a graph refused),
// 7 (allocation), 8 (scheduler, compute, a BPE id/mass mismatch), 13 (abort between stages), 17
// (audio and slots beyond the context) or 21 (a draft but fewer frames than one audio token).
velora_status run(velora_session *session, const float *pcm, int n_samples, const velora_run_params *params);

// The decoder context of a run: the session's when positive and below the model's, else the model's.
int32_t run_context(int32_t session_ctx, int32_t max_positions);

} // namespace granite_nar
} // namespace velora
