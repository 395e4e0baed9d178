// The parakeet run hook and the one-shot path: features, encoder graph, host decoder, result.
#pragma once

#include "velora.h"

namespace velora {
namespace parakeet {

velora_status parakeet_run(velora_session *s, const float *pcm, int n_samples, const velora_run_params *params);

} // namespace parakeet
} // namespace velora
