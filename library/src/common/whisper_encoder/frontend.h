// The front end of a whisper-style encoder: the "stt.frontend." keys read and held to what the
// whisper log-mel runs, and the log-mel built from the file's filterbank and window.
#pragma once

#include <optional>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "common/audio/mel.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace whisper_encoder {

// Reads and validates the front-end keys; lines open with `caller`. 1 without a context, 4 on a
// refused key.
velora_status read_frontend(const gguf_context *ctx, const char *caller, FrontendHParams &fe);

// (Re)builds the per-utterance log-mel from the record and the two moved-in buffers (an empty list
// lets the front end derive it). 4 for a normalisation other than "whisper_logmel" or "per_utterance".
velora_status install_mel(const FrontendHParams &fe, std::vector<float> filterbank, std::vector<float> window,
                          std::optional<MelFrontend> &mel, const char *caller);

} // namespace whisper_encoder
} // namespace velora
