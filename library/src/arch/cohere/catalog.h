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

using CohereDecBlock = transformer_decoder::DecoderBlock;

struct CohereWeights {
    fastconformer::EncoderWeights encoder; // stem and blocks
    ggml_tensor *bridge_w = nullptr, *bridge_b = nullptr;
    ggml_tensor *token_embd = nullptr; // [H, V]; also the output projection
    ggml_tensor *pos_enc = nullptr;    // [H, dec_max_seq_len]
    ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
    std::vector<CohereDecBlock> dec_blocks;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    ggml_tensor *head_b = nullptr; // [V]
};

// Binds every tensor in catalog order: VELORA_ERR_INVALID_ARGUMENT for a NULL context,
// VELORA_ERR_GGUF_LOAD at the first rejected tensor. The embedding's rows must equal the
// vocabulary's pieces, so that every token id the run feeds indexes it.
velora_status build_cohere_weights(ggml_context *ctx, const CohereHParams &hp, CohereWeights &w);

} // namespace cohere
} // namespace velora
