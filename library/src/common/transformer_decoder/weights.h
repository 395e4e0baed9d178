// The pre-norm transformer decoder of the conformer encoder-decoder families (cohere, canary):
// learned position rows added to the token rows and normalised, blocks of layer-normed self
// attention over a key/value cache, cross attention over the cached encoder projections and a
// ReLU or SiLU feed-forward, a final norm and a linear head. Each family binds the tensors under its
// own names; the graphs see them through a DecoderView.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace velora {
namespace transformer_decoder {

// Decoder blocks a decoder graph records the outputs of (the first ones of a deeper decoder).
constexpr int32_t k_max_layers = 64;

struct DecoderBlock {
    ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
    ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr;
    ggml_tensor *self_k_w = nullptr, *self_k_b = nullptr;
    ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr;
    ggml_tensor *self_out_w = nullptr, *self_out_b = nullptr;
    ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
    ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr;
    ggml_tensor *cross_k_w = nullptr, *cross_k_b = nullptr;
    ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr;
    ggml_tensor *cross_out_w = nullptr, *cross_out_b = nullptr;
    ggml_tensor *norm_ff_w = nullptr, *norm_ff_b = nullptr;
    ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr;
    ggml_tensor *ff_out_w = nullptr, *ff_out_b = nullptr;
};

// The decoder's tensors as the graphs use them (owned by the family's weights).
struct DecoderView {
    ggml_tensor *token_embd = nullptr; // [D, V]
    ggml_tensor *pos_enc = nullptr;    // [D, positions]
    ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
    const std::vector<DecoderBlock> *blocks = nullptr;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    ggml_tensor *head_w = nullptr; // [D, V]; the token embedding when the head is tied
    ggml_tensor *head_b = nullptr; // [V]
};

// The decoder tensors both families bind (the head is each family's own): the token embedding, the
// position rows and their norm, the blocks and the final norm.
struct DecoderTensors {
    ggml_tensor *token_embd = nullptr; // [D, V]
    ggml_tensor *pos_enc = nullptr;    // [D, positions]
    ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
    std::vector<DecoderBlock> dec_blocks;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;

    // The decoder as the graphs see it, with this head.
    DecoderView view(ggml_tensor *head_w, ggml_tensor *head_b) const {
        DecoderView v;
        v.token_embd = token_embd;
        v.pos_enc = pos_enc;
        v.embed_norm_w = embed_norm_w;
        v.embed_norm_b = embed_norm_b;
        v.blocks = &dec_blocks;
        v.final_norm_w = final_norm_w;
        v.final_norm_b = final_norm_b;
        v.head_w = head_w;
        v.head_b = head_b;
        return v;
    }
};

struct DecoderConfig {
    const char *family = ""; // opens every log line
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t max_positions = 0; // rows of the position table
    bool relu = true;          // feed-forward activation: ReLU, else SiLU
    // Without the arg-max the decoder graph's output is the log-softmax (else the raw logits).
    bool log_softmax = true;
    // The decoder graph names the self-attention, cross-attention and feed-forward outputs of layers
    // 0, L / 2 and L - 1 ("dec.layer.%d.self_attn.out", ".cross_attn.out", ".ffn.out").
    bool tap_sublayers = false;
};

} // namespace transformer_decoder
} // namespace velora
