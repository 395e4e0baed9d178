// The moonshine_streaming run and run-batch hooks.
#pragma once

#include <vector>

#include "velora.h"

namespace velora {
namespace moonshine_streaming {

velora_status run(velora_session *s, const float *pcm, int n, const velora_run_params *params);
velora_status run_batch(velora_session *s, const float *const *pcms, const int *counts, int n,
                        const velora_run_params *params);

// The n samples followed by zeros up to the next multiple of `multiple` (a plain copy when multiple
// is 0 or less).
std::vector<float> right_pad_pcm(const float *pcm, int n, int multiple);

} // namespace moonshine_streaming
} // namespace velora
