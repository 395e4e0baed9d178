// The stream parameters of the sortformer diarization core: the model's defaults, the four named
// presets and the environment overrides.
#pragma once

#include <cstdint>

#include "common/diar/speaker_cache.h"
#include "common/sortformer_core/hparams.h"
#include "velora.h"

namespace velora {
namespace sortformer {

using SortformerStreamParams = diar::SpeakerCacheParams;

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
