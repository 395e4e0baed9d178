// The canary weight catalog: the FastConformer encoder (the shared kit's stem and blocks), the
// optional projection to the decoder width and the pre-norm transformer decoder with its own head.
#pragma once

#include <vector>

#include "arch/canary/hparams.h"
#include "common/fastconformer/weights.h"
#include "common/transformer_decoder/weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace canary {

using CanaryBlock = fastconformer::Block;

// The decoder's embedding, positions, blocks and final norm are the kit's record.
struct CanaryWeights : transformer_decoder::DecoderTensors {
    fastconformer::EncoderWeights encoder;            // stem and blocks
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr; // only with encoder_decoder_proj
    ggml_tensor *head_w = nullptr, *head_b = nullptr; // [D, V], [V]

    // The decoder as the transformer decoder kit's graphs see it.
    transformer_decoder::DecoderView decoder() const { return view(head_w, head_b); }
};

// Binds every tensor in catalog order, encoder first: VELORA_ERR_INVALID_ARGUMENT for a NULL
// context, VELORA_ERR_GGUF_LOAD at the first rejected tensor.
velora_status build_canary_weights(ggml_context *ctx, const CanaryHParams &hp, CanaryWeights &w);

} // namespace canary
} // namespace velora
