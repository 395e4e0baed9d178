// The cohere weight catalog: the FastConformer encoder (the shared kit's stem and blocks), the bridge
// to the decoder width and the pre-norm decoder with its tied head.
#pragma once

#include <vector>

#include "arch/cohere/hparams.h"
#include "common/fastconformer/weights.h"
#include "common/transformer_decoder/weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace cohere {

using CohereBlock = fastconformer::Block;

// The decoder's embedding (also the output projection), positions, blocks and final norm are the
// kit's record.
struct CohereWeights : transformer_decoder::DecoderTensors {
    fastconformer::EncoderWeights encoder; // stem and blocks
    ggml_tensor *bridge_w = nullptr, *bridge_b = nullptr;
    ggml_tensor *head_b = nullptr; // [V]
};

// Binds every tensor in catalog order: VELORA_ERR_INVALID_ARGUMENT for a NULL context,
// VELORA_ERR_GGUF_LOAD at the first rejected tensor. The embedding's rows must equal the
// vocabulary's pieces, so that every token id the run feeds indexes it.
velora_status build_cohere_weights(ggml_context *ctx, const CohereHParams &hp, CohereWeights &w);

} // namespace cohere
} // namespace velora
