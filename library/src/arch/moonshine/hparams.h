// The moonshine hyper-parameter record and its metadata reads and checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/moonshine_decoder/weights.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace moonshine {

struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_positions = 0; // P
    int32_t vocab_size = 0;    // V
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> stem_channels;
    std::vector<int32_t> stem_kernel_sizes;
    std::vector<int32_t> stem_strides;
    int32_t groupnorm_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
};

// Attention geometry shared by every moonshine attention: the decoder kit's.
using moonshine_decoder::head_geometry;
using moonshine_decoder::HeadGeometry;

// Reads and validates every key: VELORA_ERR_INVALID_ARGUMENT for a NULL context, VELORA_ERR_GGUF_LOAD
// after an error line.
velora_status read_moonshine_hparams(const gguf_context *ctx, MoonshineHParams &hp);

// Encoder frames of a clip of n_samples (0 when the stem would see fewer samples than a kernel).
int32_t encoder_frames(const MoonshineHParams &hp, int64_t n_samples);

} // namespace moonshine
} // namespace velora
