/*
 * Both functions lay the clips out at a fixed stride of t_max frames, so clip k's data and mask
 * row line up whatever its real length.
 */
#include "common/decode/batched_cross.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace velora {
namespace decode {

std::vector<float> pack_encoder_outputs(const std::vector<const std::vector<float> *> &encoders, int64_t d, int t_max) {
    const size_t slot = static_cast<size_t>(d) * static_cast<size_t>(t_max);
    std::vector<float> packed(slot * encoders.size(), 0.0f);
    for (size_t k = 0; k < encoders.size(); ++k) {
        const std::vector<float> *enc = encoders[k];
        if (enc == nullptr) continue;
        // A short clip leaves the tail of its slot zero and a long one is cut at the slot's end,
        // so no copy runs into clip k + 1.
        std::copy_n(enc->begin(), std::min(enc->size(), slot), packed.begin() + static_cast<std::ptrdiff_t>(k * slot));
    }
    return packed;
}

std::vector<float> batched_cross_mask(const std::vector<int> &visible, int t_max) {
    std::vector<float> mask(visible.size() * static_cast<size_t>(t_max), -std::numeric_limits<float>::infinity());
    for (size_t k = 0; k < visible.size(); ++k) {
        // Clamped to 0 .. t_max: with t_max 4, a count of 6 opens all four frames and -1 opens
        // none.
        const int n = std::max(0, std::min(t_max, visible[k]));
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(k * t_max), n, 0.0f);
    }
    return mask;
}

} // namespace decode
} // namespace velora
