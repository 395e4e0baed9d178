/*
 * Makes a repeatable audio clip of n samples: a sine whose pitch depends on seed % 7, plus weak
 * noise from a wrapping 32-bit generator, within about 0.35 of zero.
 */
#include <cmath>

#include "support/family_load.h"

namespace velora_test {

std::vector<float> seeded_clip(int n, uint32_t seed) {
    std::vector<float> pcm(static_cast<size_t>(n));
    uint32_t x = seed * 2654435761u + 1u;
    for (int i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // The lowest bits of such a generator repeat quickly, so they are shifted out.
        const float noise = static_cast<float>((x >> 8) & 0xFFFF) / 65535.0f - 0.5f;
        pcm[static_cast<size_t>(i)] =
            0.3f * std::sin(0.02f * static_cast<float>(i) * static_cast<float>(seed % 7 + 1)) + 0.1f * noise;
    }
    return pcm;
}

} // namespace velora_test
