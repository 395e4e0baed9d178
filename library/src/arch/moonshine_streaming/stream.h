// The moonshine_streaming stream hooks: live PCM encoded frame by frame once each frame's right
// context has arrived, the cross keys and values of final frames kept on the host, and a full
// re-decode every update interval whose agreed token prefix is reported as stable.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "arch/moonshine_streaming/moonshine_streaming_session.h"
#include "stream_table.h"
#include "velora.h"

namespace velora {
namespace moonshine_streaming {

constexpr int32_t k_default_interval_ms = 240;

VELORA_DECLARE_STREAM_HOOKS();

// The update interval in encoder frames: max(1, ceil(interval_ms x 16000 / (S x 1000))).
int32_t interval_frames_for(int32_t interval_ms, int32_t frame_len);

// Token ids of result rows.
std::vector<int32_t> token_ids_from_rows(const std::vector<velora_session::TokenEntry> &rows);

// Appends ids to the decode history (the agreement window, 0 meaning 3) and returns the length of
// the prefix the last window decodes agree on (0 until the window is full; every id with window 1).
int32_t stable_token_prefix_from_history(MoonshineStreamingSession &s, const std::vector<int32_t> &ids);

} // namespace moonshine_streaming
} // namespace velora
