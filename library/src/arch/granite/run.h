// The granite_speech run hooks.
#pragma once

#include "velora.h"

namespace velora {
namespace granite {

velora_status run(velora_session *session, const float *pcm, int n_samples, const velora_run_params *params);

velora_status run_batch(velora_session *session, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params);

} // namespace granite
} // namespace velora
