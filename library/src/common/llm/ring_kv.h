// A single-sequence KV cache used as a ring: position p is stored in row p mod n_kv, so a decoder
// whose attention spans a sliding window keeps decoding past the cache length. Keys are rotated at
// their absolute positions before they are written, so only the row and the mask change.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace velora {
namespace llm {

// The row of `position` in a ring of n_kv rows (n_kv >= 1, position >= 0).
int64_t ring_row(int64_t position, int32_t n_kv);

// The F16 mask of one step at `position` over a ring of n_kv rows: 0 at the rows of positions
// max(position - window + 1, 0) .. position, minus infinity elsewhere. A window above n_kv is
// taken as n_kv (older positions have been overwritten).
void fill_ring_mask(std::vector<ggml_fp16_t> &mask, int32_t n_kv, int64_t position, int32_t window);

// The cache's filled length after `position` was written: min(position + 1, n_kv).
int32_t ring_filled(int64_t position, int32_t n_kv);

} // namespace llm
} // namespace velora
