// The nemotron3 diarizer's hyper-parameters: every key required, read in one order, with the checks
// that keep the step graph within its inputs.
#pragma once

#include <cstdint>
#include <string>

#include "common/audio/frontend_keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace nemotron3_diar {

struct Nemotron3DiarHParams {
    int32_t max_speakers = 8;
    int32_t frame_hop = 0;  // samples per encoder frame
    int32_t output_hop = 0; // samples per output row
    int32_t upsample_factor = 0;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t feat_in = 0; // mel bins per stacked frame
    int32_t subsampling_factor = 0;
    float rope_base = 10000.0f;
    float rotary_fraction = 1.0f;
    float layer_norm_eps = 1e-5f;
    std::string subsampling;
    std::string activation;
    int32_t head_d_model = 0;
    int32_t spkcache_sil_frames_per_spk = 1;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float sil_threshold = 0.2f; // read, not used
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t max_index = 99999;
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t chunk_len = 0;
    int32_t chunk_right_context = 0;
    int32_t spkcache_update_period = 0;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window; // read, not used
    std::string normalize;
    float dither = 0.0f; // read, not used
    float pre_emphasis = 0.0f;

    // Milliseconds of one output row.
    double frame_ms() const {
        return sample_rate > 0 ? static_cast<double>(output_hop) * 1000.0 / static_cast<double>(sample_rate) : 0.0;
    }
};

// The front-end group of the record in the shared front-end record.
FrontendHParams frontend_of(const Nemotron3DiarHParams &hp);

// Presence and type of one key: 0, or 4 after "nemotron3_diar: missing KV <key>" or
// "nemotron3_diar: KV <key> has wrong type" (an unsigned value above INT32_MAX counts as wrong).
velora_status kv_u32(const gguf_context *ctx, const char *key, int &out);
velora_status kv_str(const gguf_context *ctx, const char *key, std::string &out);
velora_status kv_f32(const gguf_context *ctx, const char *key, float &out);

// Reads every key in table order, then checks the heads, the encoder layout, the frame geometry, the
// front end and the stream sizes; 1 for a NULL context, 4 at the first refusal.
velora_status read_hparams(const gguf_context *ctx, Nemotron3DiarHParams &hp);

} // namespace nemotron3_diar
} // namespace velora
