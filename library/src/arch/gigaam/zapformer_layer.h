// One zapformer stage: the frame-rate reduction, the projections in and out, and its gated-attention
// layers (feed-forward, rotary gated attention, the mean-augmented convolution module, second
// feed-forward, quarter residual, RMS norm, FiLM).
#pragma once

#include <cstdint>

#include "arch/gigaam/catalog.h"
#include "arch/gigaam/hparams.h"
#include "ggml.h"

namespace velora {
namespace gigaam {

// A1 (front-end convolutions, feed-forward and convolution modules) and A2 (ConvNeXt expansion):
// SiLU, or with "swish" the fitted variants of the checkpoint.
struct ZapActivation {
    bool swish = false;
    ggml_tensor *a1(ggml_context *ctx, ggml_tensor *v) const;
    ggml_tensor *a2(ggml_context *ctx, ggml_tensor *v) const;
};

struct ZapGraphInputs {
    ZapActivation act;
    bool flash = false;
    int64_t real_frames = 0;           // T, before padding to the frame-rate factor
    ggml_tensor *valid_mask = nullptr; // [1, D, 1] or NULL
    ggml_tensor *attn_mask = nullptr;  // [D, D, 1, 1] F32 or NULL
    ggml_tensor *flash_mask = nullptr; // the same as F16, with flash only
    ggml_tensor *lang = nullptr;       // [E, 1] language embedding or NULL
};

// x [d_model, D] -> [d_model, D]; `first_layer` is the global index of the stage's first layer.
ggml_tensor *zapformer_stage(ggml_context *ctx, const ZapformerStageWeights &w, const ZapformerStageHParams &s,
                             const GigaamHParams &hp, const ZapGraphInputs &in, ggml_tensor *rope, ggml_tensor *x,
                             int first_layer);

} // namespace gigaam
} // namespace velora
