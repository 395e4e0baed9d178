// medasr hyper-parameters: the conformer encoder with rotary attention and weighted residuals, the
// CTC head and the log-mel front end, read and checked from the metadata.
#pragma once

#include <cstdint>
#include <string>

#include "common/audio/frontend_keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace medasr {

struct MedAsrHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0; // read, not used by the graph
    int32_t head_dim = 0;   // read, not used by the graph
    int32_t intermediate = 0;
    std::string hidden_act; // read; the feed-forward layers use SiLU
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f;
    float conv_residual_w1 = 1.0f;
    float ff_residual_w0 = 1.0f;
    float ff_residual_w1 = 1.0f;
    float layer_norm_eps = 1e-6f;
    int32_t max_pos_emb = 0; // encoder frames of the rotary range the model was trained on
    float batch_norm_momentum = 0.0f;
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    FrontendHParams fe;
    float log_clamp_min = 1e-5f;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

// VELORA_OK; VELORA_ERR_INVALID_ARGUMENT for a NULL context; VELORA_ERR_GGUF_LOAD after the logged
// reason for a key that is missing, mistyped or out of range.
velora_status read_medasr_hparams(const gguf_context *ctx, MedAsrHParams &hp);

// Frames after one subsampling convolution: 0 below the kernel, else (n - kernel) / stride + 1.
int32_t subsampled_frames(const MedAsrHParams &hp, int32_t n);
// Encoder frames of n mel frames: two subsampling convolutions.
int32_t encoder_frames(const MedAsrHParams &hp, int32_t n_mel);

// Milliseconds per encoder frame: hop x stride^layers x 1000 / sample rate, truncated; 0 for a
// non-positive hop or sample rate.
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams &hp);
// The audio that fits the rotary range: frame length x max_pos_emb; 0 when either is below 1.
int64_t medasr_max_audio_ms(const MedAsrHParams &hp);

} // namespace medasr
} // namespace velora
