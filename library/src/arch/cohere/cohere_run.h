// The cohere run and run-batch hooks.
#pragma once

#include "velora.h"

namespace velora {
namespace cohere {

velora_status cohere_run(velora_session *s, const float *pcm, int n_samples, const velora_run_params *params);
velora_status cohere_run_batch(velora_session *s, const float *const *pcm, const int *n_samples, int n_clips,
                               const velora_run_params *params);

} // namespace cohere
} // namespace velora
