// The sava hyper-parameters: the front end, the two-frame mixer, the Mamba-2 / attention trunk and
// the two heads, read from "stt.frontend." and "stt.sava." keys and checked before anything is sized.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velora.h"

struct gguf_context;

namespace velora {
namespace sava {

// Largest number of trunk layers and of turn horizons a file may declare.
constexpr int k_max_layers = 64;
constexpr int k_max_horizons = 64;

// One attention group (trunk, voice-activity branch or turn branch).
struct AttnHParams {
    int num_heads = 0;
    int num_kv_heads = 0;
    int head_dim = 0;
    int sliding_window = 0;
    float rope_theta = 10000.0f;
    bool xsa = false;
    float xsa_alpha = 1.0f;
};

struct HParams {
    int sample_rate = 16000;
    int frame_samples = 640;
    int n_fft = 400;
    int hop_length = 160;
    int num_mels = 128;
    int context_samples = 240;
    float mel_floor = 1e-10f;
    float log_energy_floor = 1e-5f;
    int hidden_size = 512;
    int ffn_size = 2048;
    float rms_eps = 1e-6f;
    std::vector<bool> layer_is_mamba;
    int mixer_context_frames = 2;
    int mamba_expand = 2;
    int mamba_head_dim = 64;
    int mamba_state_size = 128;
    int mamba_num_groups = 1;
    int mamba_conv_kernel = 4;
    AttnHParams trunk_attention;
    int vad_hidden_size = 512;
    int vad_ffn_size = 1536;
    AttnHParams vad_attention;
    int turn_hidden_size = 512;
    int turn_ffn_size = 1536;
    AttnHParams turn_attention;
    int n_turn_horizons = 4;
    int vad_embed_size = 64;
    int lookahead_frames = 3;
    float no_speech_logit = -30.0f;
    double threshold = 0.9;
    // Derived once the checks pass.
    int frames_per_step = 0;
    int n_bins = 0;
    int mel_width = 0;
    int feature_width = 0;
    int mamba_inner = 0;
    int mamba_heads = 0;
    int conv_dim = 0;

    int n_layers() const { return static_cast<int>(layer_is_mamba.size()); }
    int n_trunk_attention() const;
    // Trunk attention layers, then the voice-activity and the turn group.
    int n_attention_groups() const { return n_trunk_attention() + 2; }
};

velora_status read_hparams(const gguf_context *ctx, HParams &hp);
velora_status read_attn(const gguf_context *ctx, const std::string &prefix, AttnHParams &out);
velora_status read_required_f64(const gguf_context *ctx, const char *key, double &out);
bool attn_ok(const AttnHParams &a);

} // namespace sava
} // namespace velora
