// The granite_speech hyper-parameters: the conformer encoder, the Q-Former projector, the Granite
// language model and the front end, read from the "stt.granite." and "stt.frontend." keys and checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace granite {

// Learned queries the projector's query tensor holds, whatever the window geometry says.
constexpr int32_t k_stored_queries = 3;
// Prompt overhead plus generation reserve of the context limits.
constexpr int32_t k_context_reserve = 320;

struct GraniteHParams {
    std::string variant;
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_feedforward_mult = 0;
    int32_t enc_conv_kernel_size = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
    std::vector<int32_t> enc_cat_hidden_layers;
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_intermediate = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden_size = 0;
    int32_t prj_cross_attn_frequency = 0;
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 0.0f;
    int32_t prj_max_pos_emb = 0;
    std::string prj_position_embedding_type;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = false;
    int32_t dec_vocab_size = 0;
    float dec_embedding_multiplier = 0.0f;
    float dec_logits_scaling = 0.0f;
    float dec_attention_multiplier = 0.0f;
    float dec_residual_multiplier = 0.0f;
    int32_t audio_token_id = 0;
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t pad_id = -1;
    int32_t n_vocab = 0;
    FrontendHParams frontend; // every "stt.frontend." key but the window sizes
};

// The front-end values in the shared record the mel checks and configuration read.
FrontendHParams frontend_of(const GraniteHParams &hp);

// Reads the keys in table order and checks them: 0, 1 for a NULL context, 4 after an ERROR line.
velora_status read_granite_hparams(const gguf_context *ctx, GraniteHParams &hp);

// Audio tokens per projector window: window_size / downsample_rate, the stored query count without
// a downsample rate; 0 when undefined (no window, or a rate above the window).
int32_t queries_per_window(const GraniteHParams &hp);

// Longest audio the language model's context holds, 0 when unknown.
int64_t granite_max_audio_ms(const GraniteHParams &hp);

// Milliseconds of audio behind one audio token (0 when undefined).
double ms_per_audio_token(const GraniteHParams &hp);

} // namespace granite
} // namespace velora
