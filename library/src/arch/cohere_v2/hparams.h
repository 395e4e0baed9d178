// The cohere_v2 hyper-parameter record, its metadata reads and checks, the family's fixed model
// values and the long-form splitter's parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velora.h"

struct gguf_context;
struct velora_model;

namespace velora {
namespace cohere_v2 {

struct HParams {
    int32_t encoder_n_layers = 0;
    int32_t encoder_d_model = 0;
    int32_t encoder_n_heads = 0;
    int32_t encoder_head_dim = 0;
    int32_t encoder_d_ff = 0;
    bool encoder_mlp_bias = true;
    float encoder_ffn_residual_scale = 0.5f;
    float encoder_rms_norm_eps = 0.0f;
    bool encoder_attention_output_bias = true;
    float encoder_rope_theta = 0.0f;
    int32_t encoder_max_position_embeddings = 0;
    int32_t encoder_conv_kernel = 0;
    bool encoder_conv_bias = true;
    float encoder_conv_bn_eps = 0.0f;
    int32_t encoder_subsampling_factor = 0;
    int32_t encoder_subsampling_channels = 0;
    int32_t encoder_subsampling_kernel = 0;
    int32_t encoder_subsampling_stride = 0;
    int32_t encoder_n_subsampling_stages = 0;
    int32_t encoder_num_mel_bins = 0;
    int32_t decoder_n_layers = 0;
    int32_t decoder_d_model = 0;
    int32_t decoder_n_heads = 0;
    int32_t decoder_n_kv_heads = 0;
    int32_t decoder_head_dim = 0;
    int32_t decoder_d_ff = 0;
    float decoder_rms_norm_eps = 0.0f;
    float decoder_rope_theta = 0.0f;
    int32_t decoder_max_position_embeddings = 0;
    int32_t decoder_vocab_size = 0;
    int32_t decoder_start_token_id = 0;
    int32_t generation_max_length = 0;
    int32_t eos_token_id = -1;
    int32_t bos_token_id = -1;
    int32_t padding_token_id = -1;
    int32_t unknown_token_id = 0;
    std::vector<int32_t> prompt_prefix_token_ids;
    std::vector<std::string> prompt_languages;
    std::vector<int32_t> prompt_language_token_ids;
    int32_t prompt_auto_language_token_id = 0;
    std::vector<std::string> prompt_transcript_styles;
    std::vector<int32_t> prompt_transcript_style_token_ids;
    std::string prompt_default_transcript_style;
    std::vector<std::string> no_space_languages;
    float chunk_max_audio_clip_s = 0.0f;
    float chunk_overlap_s = 0.0f;
    int32_t chunk_energy_window_samples = 0;
    int32_t ts_ctc_layer = 0;
    int32_t ts_ctc_n_classes = 0;
    int32_t ctc_blank_id = 0;
    int32_t ts_boundary_layer = 0;
    int32_t ts_boundary_hidden_size = 0;
    int32_t ts_boundary_kernel_size = 0;
    std::vector<int32_t> ts_boundary_dilations;
    int32_t ts_boundary_mel_proj_kernel = 0;
    float ts_boundary_group_norm_eps = 0.0f;
    int32_t ts_subsampling_factor = 0;
    int32_t ts_window_frames = 0;
    double ts_penalty = 0.0;
    int32_t ts_min_duration_frames = 0;
    int32_t frontend_sample_rate = 0;
    int32_t frontend_n_fft = 0;
    int32_t frontend_win_length = 0;
    int32_t frontend_hop_length = 0;
    float frontend_pre_emphasis = 0.0f;
    float frontend_f_min = 0.0f;
    float frontend_f_max = 0.0f;
    float frontend_dither = 0.0f;
    std::string frontend_pad_mode;
    std::string frontend_normalize;
};

// The long-form splitter's parameters, filled from the hyper-parameters by the run.
struct ChunkerParams {
    int32_t sample_rate = 0;
    float max_audio_clip_s = 0.0f;
    float overlap_s = 0.0f;
    int32_t energy_window_samples = 0;
};

ChunkerParams chunker_params(const HParams &hp);

// Sample rate 16000, no translation, word timestamps, no audio limit, feature bits 0x4, 0x8, 0x800.
void apply_family_invariants(velora_model &model);

// Reads every key in file order, then validates: VELORA_ERR_INVALID_ARGUMENT for a NULL context,
// VELORA_ERR_GGUF_LOAD after one error line.
velora_status read_hparams(const gguf_context *ctx, HParams &hp);

// The double that the shortest decimal form of x denotes (0.1f gives 0.1); NaN stays NaN.
double python_float_from_f32(float x);

} // namespace cohere_v2
} // namespace velora
