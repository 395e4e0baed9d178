/*
 * Loads the two front-end tables at sizes derived from the geometry; the second overload only
 * unpacks a MelConfig into the first.
 */
#include "common/load/frontend_tables.h"

#include "weights.h"

namespace velora {
namespace load_common {

velora_status read_frontend_tables(const gguf_context *gguf, const std::string &path, int32_t num_mels, int32_t n_fft,
                                   int32_t win_length, const char *caller, std::vector<float> &filterbank,
                                   std::vector<float> &window) {
    // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins: 512 gives 257, so 80 mel
    // bands need 20560 values.
    const size_t n_bins = static_cast<size_t>(n_fft) / 2 + 1;
    int r = read_f32_tensor_checked(gguf, path, "frontend.mel_filterbank", static_cast<size_t>(num_mels) * n_bins,
                                    caller, filterbank);
    if (r == f32_read_ok || r == f32_read_absent)
        r = read_f32_tensor_checked(gguf, path, "frontend.window", static_cast<size_t>(win_length), caller, window);
    return r == f32_read_ok || r == f32_read_absent ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

// The vectors inside cfg are filled directly, so after an error it may already hold the file's
// filterbank; use it only after VELORA_OK.
velora_status read_frontend_tables(const gguf_context *gguf, const std::string &path, const char *caller,
                                   MelConfig &cfg) {
    return read_frontend_tables(gguf, path, cfg.num_mels, cfg.n_fft, cfg.win_length, caller, cfg.filterbank,
                                cfg.window_coeffs);
}

} // namespace load_common
} // namespace velora
