// The host side of a granite_speech_nar run: the draft from the BPE head's window ids, the insertion
// slots the decoder fills, and the collapse of the decoder's ids into the transcript's tokens.
#pragma once

#include <cstdint>
#include <vector>

namespace velora {
namespace granite_nar {

// Windows whose non-blank mass is at most this count as blank.
constexpr float k_blank_mass = 1e-9f;

// The draft: per window its id (the blank for a massless window), repeats collapsed, blanks dropped,
// ids one down when the blank is 0 (the BPE classes are the vocabulary after the blank). False, with
// `draft` empty, when the two lists differ in length.
bool collapse_bpe_window_ids(const std::vector<int32_t> &ids, const std::vector<float> &masses, int32_t blank_id,
                             std::vector<int32_t> &draft);

// fill, d0, fill, d1, ..., d(n-1), fill, then fills up to 8 entries.
void add_insertion_slots(const std::vector<int32_t> &draft, int32_t fill_id, std::vector<int32_t> &slots);

// Repeats collapsed, the end id dropped (an end between two equal ids lets the second through).
void collapse_drop_eos(const std::vector<int32_t> &ids, int32_t end_id, std::vector<int32_t> &out);

// The arg-max of each of `positions` rows of `vocab` logits (lowest index on ties, 0 for a vocabulary
// under 2), then collapse_drop_eos.
void argmax_collapse_drop_eos(const float *logits, int32_t vocab, int32_t positions, int32_t end_id,
                              std::vector<int32_t> &out);

} // namespace granite_nar
} // namespace velora
