// The timestamp rules applied to a row of whisper decoder logits before a token is chosen:
// timestamps come in pairs, never decrease, and the first one comes early enough.
#pragma once

#include <cstdint>
#include <vector>

namespace velora {
namespace whisper {

// Masks the first V logits with -infinity given the tokens chosen so far in the attempt; ids in
// [ts_begin, V) are timestamps. max_initial_index < 0 leaves the first timestamp unbounded.
// Nothing happens when timestamps are not wanted.
void apply_whisper_timestamp_rules(std::vector<float> &logits, const std::vector<int32_t> &tokens,
                                   bool timestamps_wanted, int32_t no_ts, int32_t ts_begin, int32_t V, int32_t eot,
                                   int32_t max_initial_index);

// floor(seconds / 0.02) for a finite, non-negative value; -1 (no limit) otherwise.
int32_t max_initial_index_of(float max_initial_timestamp);

} // namespace whisper
} // namespace velora
