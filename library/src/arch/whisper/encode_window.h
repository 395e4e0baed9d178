// Encoding one window of log-mel frames into the session's persistent encoder output.
#pragma once

#include <cstdint>

#include "velora.h"

namespace velora {
namespace whisper {

class WhisperModel;
class WhisperSession;

// `mel` holds n_frames frames of n_mels values each (frame-major). T_enc is written to `t_enc` and
// to the session's last_t_enc. With `dump` the encoder taps are written out.
velora_status run_whisper_encoder_on_window(WhisperSession &s, const WhisperModel &m, const float *mel, int n_mels,
                                            int n_frames, bool dump, int &t_enc);

} // namespace whisper
} // namespace velora
