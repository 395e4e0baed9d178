/*
 * Lays a 180 Hz sine over seeded noise in place, at 16000 samples a second; the cast drops any
 * fraction of a sample.
 */
#include "support/speech_like.h"

#include <cmath>

#include "fixtures/gguf_fixture.h"

namespace velora_test {

std::vector<float> speech_like(double seconds, uint32_t seed) {
    const size_t n = static_cast<size_t>(seconds * 16000.0);
    std::vector<float> pcm = random_values(n, seed, 0.1f);
    for (size_t i = 0; i < n; ++i)
        pcm[i] += 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 180.0 * static_cast<double>(i) / 16000.0));
    return pcm;
}

} // namespace velora_test
