// Deterministic broadband test audio for the front-end tests: noise, two tones and an offset.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora_test {

inline std::vector<float> test_audio(size_t n, uint32_t seed = 1, double offset = 0.0) {
    std::vector<float> x(n);
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 0.4;
        x[i] = static_cast<float>(noise + 0.3 * std::sin(0.05 * i) + 0.1 * std::sin(1.1 * i + 0.3) + offset);
    }
    return x;
}

} // namespace velora_test
