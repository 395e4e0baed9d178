// The granite_speech_nar hyper-parameters: the conformer encoder with its CTC and BPE heads, the
// windowed projector, the language model and the front end, read from the "stt.granite_nar." and
// "stt.frontend." keys and checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace granite_nar {

// Positions of the context kept back from the audio for the draft's slots.
constexpr int32_t k_generation_reserve = 256;

struct GraniteNarHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0;
    int32_t bpe_output_dim = 0;
    int32_t bpe_pool_window = 0;
    int32_t bpe_blank_id = 0;
    int32_t self_cond_layer = 0;
    int32_t feedforward_mult = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t max_pos_emb = 0;
    int32_t context_size = 0;
    std::vector<int32_t> layer_indices;
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t mlp_ratio = 0;
    int32_t prj_n_heads = 0;
    int32_t encoder_dim = 0;
    int32_t num_encoder_layers = 0;
    int32_t block_size = 0;
    int32_t downsample_rate = 0;
    int32_t llm_dim = 0;
    float layernorm_eps = 0.0f;
    bool attn_bias = true;
    bool mlp_bias = true;
    bool scale_projected_embeddings = true;
    int32_t text_n_layers = 0;
    int32_t text_hidden = 0;
    int32_t intermediate = 0;
    int32_t text_n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t text_head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
    int32_t bos_id = 0;
    int32_t eos_id = 0;
    int32_t pad_id = 0;
    FrontendHParams frontend; // the geometry, names and padding; no dither, pre-emphasis or band
    std::vector<std::string> ctc_chars;
};

// Reads the keys in table order and checks them: 0, 1 for a NULL context, 4 after an ERROR line.
velora_status read_granite_nar_hparams(const gguf_context *ctx, GraniteNarHParams &hp);

// Audio tokens per projector window: block_size / downsample_rate, 3 without a downsample rate; 0
// when there is none (no block, or a block shorter than the rate).
int32_t queries_per_window(const GraniteNarHParams &hp);

// Longest audio the language model's context holds, 0 when unknown.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams &hp);

} // namespace granite_nar
} // namespace velora
