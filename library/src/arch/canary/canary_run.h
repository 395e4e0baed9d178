// The canary run, run-validate and run-batch hooks.
#pragma once

#include "velora.h"

namespace velora {
namespace canary {

velora_status canary_run_validate(const velora_session *s, const velora_run_params *params);
velora_status canary_run(velora_session *s, const float *pcm, int n_samples, const velora_run_params *params);
velora_status canary_run_batch(velora_session *s, const float *const *pcm, const int *n_samples, int n_clips,
                               const velora_run_params *params);

} // namespace canary
} // namespace velora
