// The granite encoders' input rows: log-mel frames stacked in pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "common/audio/mel.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace granite_conformer {

// `out` becomes the front end of `cfg` with the file's tables "frontend.mel_filterbank" (num_mels x
// (n_fft / 2 + 1) values) and "frontend.window" (win_length values) where it holds them (absent, the
// front end makes its own). 4 when either is there but unreadable, `out` then left as it was.
velora_status install_mel(const gguf_context *gguf, const std::string &path, MelConfig cfg, const char *caller,
                          std::optional<MelFrontend> &out);

// T rows of two mel frames each (row u: frame 2u, then frame 2u + 1), an odd last frame dropped.
// 1 for no samples or fewer than two frames, the front end's status, or 4 after "<caller>: mel buffer
// stride (%d) < expected frames (%d)" for a short mel buffer.
velora_status stack_mel_frames(const MelFrontend &mel, const float *pcm, int n_samples, int n_threads,
                               const char *caller, std::vector<float> &out, int32_t &T);

} // namespace granite_conformer
} // namespace velora
