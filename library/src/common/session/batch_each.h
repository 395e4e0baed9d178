// A batch hook's fallback that runs each utterance on its own, one result set per utterance.
#pragma once

#include "batch.h"
#include "session.h"
#include "velora.h"

namespace velora {

// fn(pcm, samples) for each utterance in order: an empty result set with VELORA_ERR_INVALID_ARGUMENT
// for an utterance without samples, else the result fn leaves with fn's status. VELORA_ERR_ABORTED
// when the abort callback answers true before an utterance; otherwise VELORA_OK.
velora_status run_each_utterance(velora_session &s, const float *const *pcm, const int *n_samples, int count,
                                 const BatchItemFn &fn);

} // namespace velora
