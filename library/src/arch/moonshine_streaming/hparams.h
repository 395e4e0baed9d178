// The moonshine_streaming hyper-parameter record, its metadata reads and checks, and the frame
// arithmetic every part of the family shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velora.h"

struct gguf_context;

namespace velora {
namespace moonshine_streaming {

struct MoonshineStreamingHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0; // kept, not used by the graphs
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;                // kept, not used
    int32_t frame_len = 0;                // samples per input frame
    std::vector<int32_t> sliding_windows; // (left, right) per encoder layer
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0; // kept, not used by the graphs
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_positions = 0; // P: decoder positions and the encoder frame limit
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
    bool streaming = true;
};

// Reads and validates every key: VELORA_ERR_INVALID_ARGUMENT for a NULL context, VELORA_ERR_GGUF_LOAD
// after an error line.
velora_status read_moonshine_streaming_hparams(const gguf_context *ctx, MoonshineStreamingHParams &hp);

// Optional keys read by this family: absent takes the default; another type logs
// "<caller>: KV <key> has wrong type" and gives VELORA_ERR_GGUF_LOAD.
velora_status read_optional_u32_kv(const gguf_context *ctx, const char *key, const char *caller, int32_t dflt,
                                   int32_t &out);
velora_status read_optional_f32_kv(const gguf_context *ctx, const char *key, const char *caller, float dflt,
                                   float &out);
// A required array of UINT32 or INT32 values.
velora_status read_required_u32_array_kv(const gguf_context *ctx, const char *key, const char *caller,
                                         std::vector<int32_t> &out);

// Encoder frames of n_samples of audio: 0 below one input frame, else ceil(ceil(f / 2) / 2) with f
// the whole input frames.
int32_t encoder_t_enc(const MoonshineStreamingHParams &hp, int64_t n_samples);

// Samples of one encoder frame: 4 x frame_len.
int64_t samples_per_encoder_frame(const MoonshineStreamingHParams &hp);

// How far, in encoder frames, one output frame of the whole stack sees back (left) and ahead
// (right): the sums of max(window - 1, 0) over the layers.
int32_t left_context(const MoonshineStreamingHParams &hp);
int32_t right_context(const MoonshineStreamingHParams &hp);

// min(P x frame_len / 4, P x 250) milliseconds; 0 when either factor is below 1.
int64_t max_audio_ms(const MoonshineStreamingHParams &hp);

} // namespace moonshine_streaming
} // namespace velora
