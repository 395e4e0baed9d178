// The benchmarks' recording: a 220 Hz tone at 16 kHz under seeded noise.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "fixtures/gguf_fixture.h"

namespace velora_bench {

inline std::vector<float> tone_under_noise(size_t samples) {
    std::vector<float> pcm = velora_test::random_values(samples, 9, 0.05f);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] += 0.3f * static_cast<float>(std::sin(6.283185307 * 220.0 * static_cast<double>(i) / 16000.0));
    return pcm;
}

} // namespace velora_bench
