// The whisper family's loader of the legacy single-file layout (the parser is in bin_loader).
#pragma once

#include <cstddef>

#include "velora.h"

namespace velora {
namespace whisper {

// True for the legacy magic followed by anything but the signature of the legacy Silero layout
// (the format word 10 and the tag "silero-16k"), which shares the magic.
bool claims_legacy_file(const unsigned char *head, size_t n);

// Parses a legacy whisper file into a model bound to the whisper table; on VELORA_OK *out holds
// it.
velora_status load_from_bin_header(const char *path, velora_model **out);
// Chooses backends and copies the weights of a model made by load_from_bin_header.
velora_status load_from_bin_weights(const velora_model_load_params *params, velora_model *model);

} // namespace whisper
} // namespace velora
