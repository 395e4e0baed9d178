// The whisper tensor catalog: handles into the model's weight context, bound and checked by name,
// type and shape.
#pragma once

#include <vector>

#include "arch/whisper/hparams.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace whisper {

struct WhisperEncBlock {
    ggml_tensor *attn_norm_w = nullptr;
    ggml_tensor *attn_norm_b = nullptr;
    ggml_tensor *attn_q_w = nullptr;
    ggml_tensor *attn_q_b = nullptr;
    ggml_tensor *attn_k_w = nullptr; // no key bias
    ggml_tensor *attn_v_w = nullptr;
    ggml_tensor *attn_v_b = nullptr;
    ggml_tensor *attn_out_w = nullptr;
    ggml_tensor *attn_out_b = nullptr;
    ggml_tensor *ffn_norm_w = nullptr;
    ggml_tensor *ffn_norm_b = nullptr;
    ggml_tensor *fc1_w = nullptr;
    ggml_tensor *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr;
    ggml_tensor *fc2_b = nullptr;
};

struct WhisperDecBlock {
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
    ggml_tensor *ffn_norm_w = nullptr;
    ggml_tensor *ffn_norm_b = nullptr;
    ggml_tensor *fc1_w = nullptr;
    ggml_tensor *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr;
    ggml_tensor *fc2_b = nullptr;
};

// Non-owning: the tensors live in the model's weight context.
struct WhisperWeights {
    ggml_tensor *mel_filterbank = nullptr; // (n_fft/2+1, mels)
    ggml_tensor *window = nullptr;         // (n_fft)
    ggml_tensor *conv0_w = nullptr;        // (3, mels, D)
    ggml_tensor *conv0_b = nullptr;
    ggml_tensor *conv1_w = nullptr; // (3, D, D)
    ggml_tensor *conv1_b = nullptr;
    ggml_tensor *enc_pos_emb = nullptr; // (D, max_source_positions)
    ggml_tensor *enc_final_norm_w = nullptr;
    ggml_tensor *enc_final_norm_b = nullptr;
    std::vector<WhisperEncBlock> enc_blocks;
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
