// The parakeet batch hook: one result set per clip, appended in clip order to the session.
#pragma once

#include <cstdint>
#include <vector>

#include "velora.h"

namespace velora {
namespace parakeet {

class ParakeetModel;
class ParakeetSession;

// VELORA_ERR_INVALID_ARGUMENT for bad arguments, VELORA_ERR_ABORTED on abort, or the shared
// encoder's failure; per-clip failures are the clips' result-set statuses.
velora_status parakeet_run_batch(velora_session *s, const float *const *pcm, const int *n, int count,
                                 const velora_run_params *params);

// Encodes the clips' mel matrices as one zero-padded batch and decodes them one by one.
velora_status run_batch_encode(ParakeetSession &s, const ParakeetModel &m, const std::vector<std::vector<float>> &mels,
                               const std::vector<int32_t> &frames, const std::vector<int32_t> &samples, int32_t n_mels,
                               int32_t padded, int64_t frontend_us, const velora_run_params *params);

} // namespace parakeet
} // namespace velora
