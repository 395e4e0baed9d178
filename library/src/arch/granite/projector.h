// The granite_speech projector: a windowed Q-Former whose learned queries read each window of
// encoder frames, then a linear map into the language model's width, one row per audio token.
#pragma once

#include <cstdint>

#include "arch/granite/catalog.h"
#include "arch/granite/hparams.h"
#include "ggml.h"

namespace velora {
namespace granite {

struct GraniteProjectorGraph {
    ggml_tensor *enc_in = nullptr;      // "proj.enc_in" F32 [E, N]
    ggml_tensor *enc_pad = nullptr;     // "proj.enc_pad" F32 [E, pad], NULL when pad = 0
    ggml_tensor *out = nullptr;         // "proj.out" [Hd, n_audio]
    ggml_tensor *qformer_out = nullptr; // "proj.qformer.out" [Hp, n_q, n_windows]
    ggml_cgraph *graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_audio = 0;
    int32_t pad = 0;
};

// The window counts of N encoder frames (no graph).
GraniteProjectorGraph projector_geometry(const GraniteHParams &hp, int32_t N);

// Graph NULL after an ERROR line opened by "granite projector".
GraniteProjectorGraph build_projector_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                            int32_t N);

} // namespace granite
} // namespace velora
