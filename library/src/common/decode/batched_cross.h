// Host-side inputs of a batched encoder-decoder's cross attention: the clips' encoder outputs packed
// into one tensor and the mask that keeps every clip to its own frames.
#pragma once

#include <cstdint>
#include <vector>

namespace velora {
namespace decode {

// Clip k's encoder output (frames x d floats, frames <= t_max) at offset k * t_max * d of a zeroed
// buffer of encoders.size() * t_max * d floats; a null entry leaves its clip's slot zero.
std::vector<float> pack_encoder_outputs(const std::vector<const std::vector<float> *> &encoders, int64_t d, int t_max);

// Row k of a clips x t_max mask: 0 for its first min(t_max, visible[k]) frames, -inf after them.
std::vector<float> batched_cross_mask(const std::vector<int> &visible, int t_max);

} // namespace decode
} // namespace velora
