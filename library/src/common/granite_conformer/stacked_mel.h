// The granite encoders' input rows: log-mel frames stacked in pairs.
#pragma once

#include <cstdint>
#include <vector>

#include "common/audio/mel.h"
#include "velora.h"

namespace velora {
namespace granite_conformer {

// T rows of two mel frames each (row u: frame 2u, then frame 2u + 1), an odd last frame dropped.
// 1 for no samples or fewer than two frames, the front end's status, or 4 after "<caller>: mel buffer
// stride (%d) < expected frames (%d)" for a short mel buffer.
velora_status stack_mel_frames(const MelFrontend &mel, const float *pcm, int n_samples, int n_threads,
                               const char *caller, std::vector<float> &out, int32_t &T);

} // namespace granite_conformer
} // namespace velora
