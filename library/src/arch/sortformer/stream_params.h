// The stream parameters of the sortformer diarization core: the model's defaults, the four named
// presets and the environment overrides.
#pragma once

#include <cstdint>

#include "arch/sortformer/hparams.h"
#include "velora.h"

namespace velora {
namespace sortformer {

struct SortformerStreamParams {
    int32_t chunk_len = 188; // new encoder frames per chunk
    int32_t lc = 1;          // left context, encoder frames
    int32_t rc = 1;          // right context, encoder frames
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t spkcache_update_period = 188; // least frames moved from the FIFO to the cache at once
    int32_t silence_slots_per_speaker = 3;
    float silence_sum_threshold = 0.2f;
    float score_prob_floor = 0.25f;
    float recent_frame_bonus = 0.05f;
    float strong_boost_share = 0.75f;
    float weak_boost_share = 1.5f;
    float min_positive_share = 0.5f;
    int32_t disabled_index = 99999;
    int32_t first_chunk_mel_frames = 0; // > 0: cache-aligned chunking (parakeet multitalker)
    int32_t mel_cache_frames = 0;
    int32_t drop_pre_encoded = 0;
};

struct StreamPreset {
    const char *name;
    int32_t chunk_len, rc, fifo_len, spkcache_update_period, spkcache_len;
};

// The named presets in table order ("very_high_latency", "high_latency", "low_latency", "small").
extern const StreamPreset k_presets[4];

// The model's defaults, then the requested preset (1 to 3), then VELORA_SORTFORMER_STREAM_PRESET, then
// the per-field overrides VELORA_SORTFORMER_STREAM_CHUNK_LEN, _FIFO_LEN, _SPKCACHE_LEN,
// _UPDATE_PERIOD, _RC and _LC; an override outside its field's range is ignored with a warning.
SortformerStreamParams resolve_stream_params(const SortformerHParams &hp, uint32_t preset);

} // namespace sortformer
} // namespace velora
