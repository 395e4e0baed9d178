// Legacy Silero files while the silero_vad family is not built: refused as an unsupported architecture.
#include "legacy_loaders.h"

namespace velora {
namespace silero_vad {

velora_status load_from_bin_header(const char *path, velora_model **out) {
    if (out != nullptr) *out = nullptr;
    if (path == nullptr || out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    return VELORA_ERR_UNSUPPORTED_ARCH;
}

velora_status load_from_bin_weights(const velora_model_load_params *params, velora_model *model) {
    if (params == nullptr || model == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    return VELORA_ERR_UNSUPPORTED_ARCH;
}

} // namespace silero_vad
} // namespace velora
