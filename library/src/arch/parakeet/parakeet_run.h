// The parakeet run hook and the one-shot path: features, encoder graph, host decoder, result.
#pragma once

#include "velora.h"

namespace velora {
namespace parakeet {

class ParakeetModel;
class ParakeetSession;
struct MultitalkerPass;

velora_status parakeet_run(velora_session *s, const float *pcm, int n_samples, const velora_run_params *params);

// One clip encoded and decoded at once into the session's result; a multitalker pass (or NULL)
// steers it to one speaker.
velora_status run_one_shot_inner(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n_samples,
                                 const velora_run_params *params, const MultitalkerPass *pass);

} // namespace parakeet
} // namespace velora
