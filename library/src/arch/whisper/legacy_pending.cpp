// Legacy whisper files while the whisper family is not built: the file is still parsed, so a
// damaged file reports its fault, and a sound one is refused as an unsupported architecture.
#include "bin_loader.h"
#include "legacy_loaders.h"

namespace velora {
namespace whisper {

velora_status load_from_bin_header(const char *path, velora_model **out) {
    if (path == nullptr || out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    bin_loader::WhisperBinModel parsed;
    const velora_status st = bin_loader::parse_whisper_bin(path, parsed);
    if (st != VELORA_OK) return st;
    return VELORA_ERR_UNSUPPORTED_ARCH;
}

velora_status load_from_bin_weights(const velora_model_load_params *params, velora_model *model) {
    if (params == nullptr || model == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    return VELORA_ERR_UNSUPPORTED_ARCH;
}

} // namespace whisper
} // namespace velora
