// The cohere_v2 tensor catalog: the stem, encoder blocks, decoder blocks, the CTC and word-boundary
// heads, and the binder that checks each tensor's name, type and shape.
#pragma once

#include <vector>

#include "arch/cohere_v2/hparams.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace cohere_v2 {

struct EncBlock {
    ggml_tensor *norm_ff1 = nullptr;
    ggml_tensor *ff1_gate = nullptr, *ff1_gate_bias = nullptr;
    ggml_tensor *ff1_up = nullptr, *ff1_up_bias = nullptr;
    ggml_tensor *ff1_down = nullptr, *ff1_down_bias = nullptr;
    ggml_tensor *norm_attn = nullptr;
    ggml_tensor *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr;
    ggml_tensor *attn_out = nullptr, *attn_out_bias = nullptr;
    ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
    ggml_tensor *norm_conv = nullptr;
    ggml_tensor *conv_pw1 = nullptr, *conv_pw1_bias = nullptr;
    ggml_tensor *conv_dw = nullptr, *conv_dw_bias = nullptr;
    ggml_tensor *bn_weight = nullptr, *bn_bias = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
    ggml_tensor *conv_pw2 = nullptr, *conv_pw2_bias = nullptr;
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr; // folded at load
    ggml_tensor *norm_ff2 = nullptr;
    ggml_tensor *ff2_gate = nullptr, *ff2_gate_bias = nullptr;
    ggml_tensor *ff2_up = nullptr, *ff2_up_bias = nullptr;
    ggml_tensor *ff2_down = nullptr, *ff2_down_bias = nullptr;
    // Packed views over adjacent members (NULL when they are not adjacent).
    ggml_tensor *attn_qkv = nullptr;
    ggml_tensor *ff1_gate_up = nullptr, *ff1_gate_up_bias = nullptr;
    ggml_tensor *ff2_gate_up = nullptr, *ff2_gate_up_bias = nullptr;
};

struct DecBlock {
    ggml_tensor *norm_self = nullptr;
    ggml_tensor *self_q = nullptr, *self_k = nullptr, *self_v = nullptr, *self_out = nullptr;
    ggml_tensor *self_q_norm = nullptr, *self_k_norm = nullptr;
    ggml_tensor *norm_cross = nullptr;
    ggml_tensor *cross_q = nullptr, *cross_k = nullptr, *cross_v = nullptr, *cross_out = nullptr;
    ggml_tensor *cross_q_norm = nullptr, *cross_k_norm = nullptr;
    ggml_tensor *norm_ff = nullptr;
    ggml_tensor *ffn_gate = nullptr, *ffn_up = nullptr, *ffn_down = nullptr;
    ggml_tensor *self_qkv = nullptr;    // packed view
    ggml_tensor *ffn_gate_up = nullptr; // packed view
};

struct BoundaryBlock {
    ggml_tensor *norm_weight = nullptr, *norm_bias = nullptr;
    ggml_tensor *conv_weight = nullptr, *conv_bias = nullptr;
    ggml_tensor *pw_weight = nullptr, *pw_bias = nullptr;
};

struct Weights {
    ggml_tensor *pre_encode_conv0_weight = nullptr, *pre_encode_conv0_bias = nullptr;
    std::vector<ggml_tensor *> pre_encode_dw_weight, pre_encode_dw_bias;
    std::vector<ggml_tensor *> pre_encode_pw_weight, pre_encode_pw_bias;
    ggml_tensor *pre_encode_out_weight = nullptr, *pre_encode_out_bias = nullptr;
    std::vector<EncBlock> enc_blocks;
    ggml_tensor *enc_final_norm = nullptr;
    ggml_tensor *enc_dec_proj = nullptr;
    ggml_tensor *dec_embed = nullptr;
    std::vector<DecBlock> dec_blocks;
    ggml_tensor *dec_final_norm = nullptr;
    ggml_tensor *ctc_weight = nullptr, *ctc_bias = nullptr;
    ggml_tensor *boundary_enc_proj_weight = nullptr, *boundary_enc_proj_bias = nullptr;
    ggml_tensor *boundary_subframe_emb = nullptr;
    ggml_tensor *boundary_mel_proj_weight = nullptr, *boundary_mel_proj_bias = nullptr;
    std::vector<BoundaryBlock> boundary_blocks;
    ggml_tensor *boundary_classifier_weight = nullptr, *boundary_classifier_bias = nullptr;

    // The address of every bound handle in catalog order, without the batch-norm slots and the
    // packed views: the slots a load-time rewrite (F32 promotion) may re-point.
    std::vector<ggml_tensor **> all_slots();
};

// Mel bins left after the stem's stages (each maps x to (x + 2p - k) / s + 1).
int64_t stem_mel_bins(const HParams &hp);

// VELORA_ERR_INVALID_ARGUMENT for a NULL context; VELORA_ERR_GGUF_LOAD at the first tensor that is
// missing or of another type or shape (the lookup logs which).
velora_status build_weights(ggml_context *ctx, const HParams &hp, Weights &w);

} // namespace cohere_v2
} // namespace velora
