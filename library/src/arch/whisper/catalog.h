// The whisper tensor catalog: handles into the model's weight context, bound and checked by name,
// type and shape.
#pragma once

#include <vector>

#include "arch/whisper/hparams.h"
#include "common/whisper_encoder/weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace whisper {

using WhisperEncBlock = whisper_encoder::EncoderBlock;

struct WhisperDecBlock : whisper_encoder::FeedForwardWeights {
    ggml_tensor *self_norm_w = nullptr;
    ggml_tensor *self_norm_b = nullptr;
    ggml_tensor *self_q_w = nullptr;
    ggml_tensor *self_q_b = nullptr;
    ggml_tensor *self_k_w = nullptr;
    ggml_tensor *self_v_w = nullptr;
    ggml_tensor *self_v_b = nullptr;
    ggml_tensor *self_out_w = nullptr;
    ggml_tensor *self_out_b = nullptr;
    ggml_tensor *cross_norm_w = nullptr;
    ggml_tensor *cross_norm_b = nullptr;
    ggml_tensor *cross_q_w = nullptr;
    ggml_tensor *cross_q_b = nullptr;
    ggml_tensor *cross_k_w = nullptr;
    ggml_tensor *cross_v_w = nullptr;
    ggml_tensor *cross_v_b = nullptr;
    ggml_tensor *cross_out_w = nullptr;
    ggml_tensor *cross_out_b = nullptr;
};

// Non-owning: the tensors live in the model's weight context. The front-end and encoder handles are
// the whisper-style encoder kit's.
struct WhisperWeights : whisper_encoder::EncoderWeights {
    ggml_tensor *dec_token_embd = nullptr; // (D, vocab); also the output projection
    ggml_tensor *dec_pos_emb = nullptr;    // (D, max_target_positions)
    ggml_tensor *dec_final_norm_w = nullptr;
    ggml_tensor *dec_final_norm_b = nullptr;
    std::vector<WhisperDecBlock> dec_blocks;
};

// The front-end tables and the encoder rows; VELORA_ERR_INVALID_ARGUMENT for a NULL context,
// VELORA_ERR_GGUF_LOAD at the first tensor refused.
velora_status build_whisper_encoder_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w);

// The encoder rows, then the decoder rows.
velora_status build_whisper_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w);

} // namespace whisper
} // namespace velora
