/*
 * Turns a model's stored stream sizes into the parameters a stream runs with, in layers where the
 * later one wins: the model's values, the preset argument, then the preset named in the
 * environment. Both preset layers go through one table and change just five sizes, so thresholds
 * and rates stay the model's. Validation is a separate step that the caller runs on the result.
 */
#include "arch/nemotron3_diar/stream_params.h"

#include <cstdlib>
#include <cstring>

#include "env.h"

namespace velora {
namespace nemotron3_diar {

// Columns after the name are speaker cache, FIFO, chunk, right context and update period, so
// low_latency has 9-frame chunks with 4 frames of right context. Row order matters:
// resolve_stream_params takes preset v from row v - 1.
const StreamPreset k_presets[5] = {
    {"very_high_latency", 264, 40, 340, 40, 300},
    {"low_latency", 264, 264, 9, 4, 222},
    {"very_low_latency", 264, 264, 6, 2, 222},
    {"ultra_low_latency", 264, 264, 3, 1, 222},
    {"small", 24, 10, 20, 2, 20},
};

bool env_set(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

bool preset_is_valid(int preset) {
    // The cast turns -1 into 4294967295, so one comparison rejects both ends.
    return static_cast<unsigned>(preset) <= static_cast<unsigned>(VELORA_NEMOTRON3_DIAR_PRESET_ULTRA_LOW_LATENCY);
}

void apply_named_preset(StreamParams &p, const char *name) {
    if (name == nullptr) return;
    for (const StreamPreset &row : k_presets) {
        if (std::strcmp(row.name, name) != 0) continue;
        p.chunk_len = row.chunk_len;
        p.chunk_right_context = row.chunk_right_context;
        p.fifo_len = row.fifo_len;
        p.spkcache_len = row.spkcache_len;
        p.spkcache_update_period = row.spkcache_update_period;
        return;
    }
}

StreamParams resolve_stream_params(const Nemotron3DiarHParams &hp, velora_nemotron3_diar_preset preset) {
    StreamParams p;
    p.chunk_len = hp.chunk_len;
    p.chunk_left_context = 0;
    p.chunk_right_context = hp.chunk_right_context;
    p.fifo_len = hp.fifo_len;
    p.spkcache_len = hp.spkcache_len;
    p.spkcache_update_period = hp.spkcache_update_period;
    p.spkcache_sil_frames_per_spk = hp.spkcache_sil_frames_per_spk;
    p.pred_score_threshold = hp.pred_score_threshold;
    p.scores_boost_latest = hp.scores_boost_latest;
    p.strong_boost_rate = hp.strong_boost_rate;
    p.weak_boost_rate = hp.weak_boost_rate;
    p.min_pos_scores_rate = hp.min_pos_scores_rate;
    p.max_index = hp.max_index;
    const int v = static_cast<int>(preset);
    if (v >= 1 && v <= 4) apply_named_preset(p, k_presets[v - 1].name);
    // Runs last and so overrides the argument. Row "small" can be chosen here but not by presets 1
    // to 4.
    if (const char *name = env::str("VELORA_NEMOTRON3_DIAR_PRESET")) apply_named_preset(p, name);
    return p;
}

velora_status check_stream_params(const StreamParams &p) {
    return p.chunk_len < 1 || p.chunk_left_context < 0 || p.chunk_right_context < 0 ? VELORA_ERR_INVALID_ARGUMENT
                                                                                    : VELORA_OK;
}

} // namespace nemotron3_diar
} // namespace velora
