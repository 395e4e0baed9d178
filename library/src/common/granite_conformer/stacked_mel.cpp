/*
 * Sets up the mel frontend from the tables in a model file and turns audio into encoder rows, each
 * made of two consecutive mel frames side by side. The row count T and the rows in `out` are meant
 * for the encoder's mel input.
 */
#include "common/granite_conformer/stacked_mel.h"

#include "common/load/frontend_tables.h"
#include "log.h"
#include "weights.h"

namespace velora {
namespace granite_conformer {

velora_status install_mel(const gguf_context *gguf, const std::string &path, MelConfig cfg, const char *caller,
                          std::optional<MelFrontend> &out) {
    if (velora_status st = load_common::read_frontend_tables(gguf, path, caller, cfg)) return st;
    // Reached only once the tables were read, so a failure leaves the previous frontend in place.
    out.reset();
    out.emplace(cfg);
    return VELORA_OK;
}

velora_status stack_mel_frames(const MelFrontend &mel, const float *pcm, int n_samples, int n_threads,
                               const char *caller, std::vector<float> &out, int32_t &T) {
    T = 0;
    if (pcm == nullptr || n_samples < 1) return VELORA_ERR_INVALID_ARGUMENT;
    std::vector<float> mat;
    int32_t n_mels = 0, frames = 0;
    const int32_t st = mel.compute(pcm, static_cast<size_t>(n_samples), mat, n_mels, frames, n_threads);
    if (st != 0) return mel.run_status(st, static_cast<size_t>(n_samples));
    // Drops an odd last frame: 301 frames give 300 used and T = 150, while a single frame is
    // refused.
    const int32_t used = frames & ~1;
    if (used < 2) return VELORA_ERR_INVALID_ARGUMENT;
    const size_t stride = n_mels > 0 ? mat.size() / static_cast<size_t>(n_mels) : 0;
    if (stride < static_cast<size_t>(frames)) {
        log_msg(VELORA_LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", caller, static_cast<int>(stride),
                frames);
        return VELORA_ERR_GGUF_LOAD;
    }
    T = used / 2;
    out.assign(static_cast<size_t>(T) * 2 * static_cast<size_t>(n_mels), 0.0f);
    // Reorders from one run per mel band to one per frame: with 80 bands, row u = 3 takes frames 6
    // and 7, written from offsets 480 and 560.
    for (int32_t u = 0; u < T; ++u)
        for (int32_t half = 0; half < 2; ++half)
            for (int32_t k = 0; k < n_mels; ++k)
                out[(static_cast<size_t>(u) * 2 + half) * n_mels + k] = mat[k * stride + 2 * u + half];
    return VELORA_OK;
}

} // namespace granite_conformer
} // namespace velora
