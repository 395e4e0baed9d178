// Loaders of the two legacy (non-GGUF) model layouts, each provided by its family.
#pragma once

#include "velora.h"

namespace velora {
namespace whisper {

// Parses a legacy whisper file into a model bound to the whisper table; on 0 *out holds it.
velora_status load_from_bin_header(const char *path, velora_model **out);
// Chooses backends and copies the weights of a model made by load_from_bin_header.
velora_status load_from_bin_weights(const velora_model_load_params *params, velora_model *model);

} // namespace whisper

namespace silero_vad {

// Checks the legacy Silero layout and builds a VAD model; *out is NULL on failure.
velora_status load_from_bin_header(const char *path, velora_model **out);
velora_status load_from_bin_weights(const velora_model_load_params *params, velora_model *model);

} // namespace silero_vad
} // namespace velora
