// The resolved stream geometry of a nemotron3 diarizer (the file's values, a preset, the
// environment's preset), the memory of one stream, and the environment switch test of the family.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/nemotron3_diar/hparams.h"
#include "common/diar/speaker_cache.h"
#include "velora.h"

namespace velora {
namespace nemotron3_diar {

// Chunk and context sizes count encoder frames; FIFO and cache sizes count embeddings.
struct StreamParams {
    int32_t chunk_len = 340;
    int32_t chunk_left_context = 0;
    int32_t chunk_right_context = 40;
    int32_t fifo_len = 40;
    int32_t spkcache_len = 264;
    int32_t spkcache_update_period = 300;
    int32_t spkcache_sil_frames_per_spk = 1;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t max_index = 99999;
};

// The memory of one stream: the speaker cache and FIFO (rows of D embeddings with rows of S
// predictions) in the shared speaker-cache record, and the output rows (S values each) produced and
// not yet handed out.
struct StreamState {
    diar::SpeakerCacheState cache;
    std::vector<float> out_rows_pending;
    int32_t out_rows_total = 0;
};

struct StreamPreset {
    const char *name;
    int32_t spkcache_len, fifo_len, chunk_len, chunk_right_context, spkcache_update_period;
};

// "very_high_latency", "low_latency", "very_low_latency", "ultra_low_latency", "small"; the preset
// enum's values 1 to 4 name the first four.
extern const StreamPreset k_presets[5];

// True when the variable is set, non-empty and not the single character 0.
bool env_set(const char *name);

// 0 to 4, compared as unsigned.
bool preset_is_valid(int preset);

// Overwrites the five sizes with the row of exactly that name; another name changes nothing.
void apply_named_preset(StreamParams &p, const char *name);

// The file's values, then preset 1 to 4 (another value applies nothing), then the row named by
// VELORA_NEMOTRON3_DIAR_PRESET.
StreamParams resolve_stream_params(const Nemotron3DiarHParams &hp, velora_nemotron3_diar_preset preset);

// 1 for a chunk below 1 frame or a negative context, else 0.
velora_status check_stream_params(const StreamParams &p);

} // namespace nemotron3_diar
} // namespace velora
