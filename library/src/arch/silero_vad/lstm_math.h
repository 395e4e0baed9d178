// Single-precision sigmoid and tanh on a fast exponential (the Cephes reduction and polynomial), so
// the decoder's results are reproducible to the bit on every machine.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velora {
namespace silero_vad {

inline float bits_to_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline float fast_exp(float x) {
    x = std::fmin(std::fmax(x, -87.0f), 88.0f); // a NaN counts as -87
    const float n = std::nearbyint(x * bits_to_float(0x3FB8AA3Bu));
    float r = std::fma(n, bits_to_float(0xBF318000u), x);
    r = std::fma(n, bits_to_float(0x395E8083u), r);
    float p = bits_to_float(0x39506967u);
    p = std::fma(p, r, bits_to_float(0x3AB743CEu));
    p = std::fma(p, r, bits_to_float(0x3C088908u));
    p = std::fma(p, r, bits_to_float(0x3D2AA9C1u));
    p = std::fma(p, r, bits_to_float(0x3E2AAAAAu));
    p = std::fma(p, r, 0.5f);
    const float y = std::fma(r * p, r, r) + 1.0f;
    const uint32_t scale = 0x3F800000u + static_cast<uint32_t>(static_cast<int32_t>(n) * (1 << 23));
    return y * bits_to_float(scale);
}

inline float fast_sigmoid(float x) { return 1.0f / (1.0f + fast_exp(-x)); }

inline float fast_tanh(float x) {
    const float e = fast_exp(std::fabs(x) * -2.0f);
    return std::copysign((1.0f - e) / (1.0f + e), x);
}

} // namespace silero_vad
} // namespace velora
