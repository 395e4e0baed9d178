// One incremental pass of a live stream: new PCM to log-mel frames, stem frames, encoder frames over
// the key/value ring, audio embeddings and decoder tokens (one per audio token), then the published
// hypothesis.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/run_parts.h"

namespace velora {
namespace voxtral_realtime {

// Mel frames a pass turns into stem frames: whole groups of 2 x downsample frames past `consumed`.
int64_t new_mel_frames(int64_t usable, int64_t consumed, int32_t downsample);

// The encoder chunk's mask [read_len, n]: query i (position first_query + i) sees ring row j (position
// ring_base + read_start + j) when that position is at most the query's and within `window` of it.
std::vector<float> enc_chunk_mask(int64_t first_query, int32_t n, int64_t ring_base, int32_t read_start,
                                  int32_t read_len, int32_t window);

// Moves ring rows w - keep .. w - 1 of every layer to rows 0 .. keep - 1 (keys and values).
void compact_enc_ring(Session &s, const Model &m, int32_t keep, int32_t write_slot);

// The decoder cache made to hold positions below `cap`, at most the sliding window: a shorter one
// (not wrapped yet, its rows in place) grows by doubling with its rows kept and the new ones zero.
// VELORA_ERR_OUT_OF_MEMORY after an error line.
velora_status grow_decoder_cache(Session &s, const Model &m, int64_t cap);

// One pass; `changed` tells whether the published text differs (always true on the final pass).
velora_status stream_process(Session &s, const Model &m, bool final_pass, bool &changed);

} // namespace voxtral_realtime
} // namespace velora
