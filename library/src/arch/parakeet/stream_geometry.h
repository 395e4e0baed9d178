// Stream geometries chosen from a model's training menus and the stream's "PKST" or "PKBS" record.
#pragma once

#include <cstdint>

#include "velora.h"

namespace velora {
namespace parakeet {

class ParakeetModel;

// Cache-aware: (left, right) encoder frames from the model default or the menu pair whose right
// context the record asks for. VELORA_OK; the extension check's status; VELORA_ERR_INVALID_ARGUMENT
// for a right context below -1 or one missing from the menu (its right values listed).
velora_status resolve_cache_aware_stream_geom(const ParakeetModel &m, const velora_stream_params *sp, int32_t &left,
                                              int32_t &right);

// Milliseconds of one encoder frame: sub x hop x 1000 / sample_rate, at least 1.
int32_t encoder_frame_ms(const ParakeetModel &m);

// Buffered: (left, chunk, right) encoder frames, by default the largest entry of each menu, else the
// record's millisecond values in whole frames. VELORA_OK; the extension check's status;
// VELORA_ERR_INVALID_ARGUMENT for a value that is not -1, 0 or a positive multiple of one frame, a
// chunk under one frame, or a window over 120 s.
// With `menu_notice` a geometry outside the menus is reported at info level.
velora_status resolve_buffered_stream_geom(const ParakeetModel &m, const velora_stream_params *sp, int32_t &left,
                                           int32_t &chunk, int32_t &right, bool menu_notice);

} // namespace parakeet
} // namespace velora
