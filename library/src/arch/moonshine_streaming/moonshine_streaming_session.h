// The moonshine_streaming session: the decoder's key/value cache, the flash-attention switches and
// the live stream's state.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "common/decode/encdec_kv_cache.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace moonshine_streaming {

// The decoder's self and cross key/value cache: the encoder-decoder kit's.
using MoonshineStreamingKvCache = decode::EncDecKvCache;

class MoonshineStreamingModel;

class MoonshineStreamingSession : public velora_session {
  public:
    MoonshineStreamingSession() = default;
    ~MoonshineStreamingSession() override;

    MoonshineStreamingKvCache kv; // no buffer until the first decode
    bool enc_flash = true;
    bool dec_flash = true;
    std::vector<float> pcm_buffer; // live audio not yet dropped
    int64_t pcm_start = 0;         // absolute index of pcm_buffer[0]
    // Per decoder layer: the cross keys and values of every stable frame, U floats per frame.
    std::vector<std::vector<float>> cross_k_windows;
    std::vector<std::vector<float>> cross_v_windows;
    int32_t stable_frames = 0;  // encoder frames encoded as final
    int32_t decoded_frames = 0; // stable_frames at the last completed decode
    bool input_capped = false;  // the stream reached the encoder frame limit
    std::deque<std::vector<int32_t>> decode_history;
    int32_t left_context = 0;
    int32_t right_context = 0;
    int32_t frontend_margin = 4; // encoder frames re-encoded ahead of a slice
    int32_t samples_per_frame = 0;
    int32_t interval_frames = 1;
};

// The init_context hook: VELORA_ERR_INVALID_ARGUMENT for a model of another family.
velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

// Cache element type of the session: kv_type 2 is F16, anything else F32.
ggml_type kv_cache_type(const MoonshineStreamingSession &s);

// Makes the session's cache ready for T cross entries and cache_positions(m, T) positions: a cache of
// those sizes is kept (positions reset, cross entries stale), any other replaced.
// VELORA_ERR_OUT_OF_MEMORY after an error line.
velora_status ensure_kv_cache_for_T(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T);

// Decoder positions of the model: max_position_embeddings, 512 when that is not positive.
int32_t decoder_positions(const MoonshineStreamingModel &m);

// Positions of the cache of a decode over T frames: the token budget of T frames (no step is fed at
// or past it), at most decoder_positions.
int32_t cache_positions(const MoonshineStreamingModel &m, int32_t T);

} // namespace moonshine_streaming
} // namespace velora
