// A single-precision exponential for vectorised loops (softmax, GELU).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velora {
namespace ops {

// e^a for a <= 0, flushed to 0 below -87.3 (where 2^n would leave the normal range): a = n ln 2 + r
// with |r| <= ln 2 / 2, e^r from a degree-6 polynomial, 2^n put into the exponent bits. No calls and
// no branches, so that the loops around it vectorise.
inline float exp_nonpositive(float a) {
    const float log2e = 1.44269504088896341f;
    const float ln2_hi = 0.693359375f, ln2_lo = -2.12194440e-4f;
    const float round = 12582912.0f; // 1.5 * 2^23: adding and subtracting it rounds to an integer
    const float clamped = a >= -87.3f ? a : -87.3f;
    const float n = std::fma(clamped, log2e, round) - round;
    const float r = std::fma(-n, ln2_lo, std::fma(-n, ln2_hi, clamped));
    float p = 1.9875691500e-4f;
    p = std::fma(p, r, 1.3981999507e-3f);
    p = std::fma(p, r, 8.3334519073e-3f);
    p = std::fma(p, r, 4.1665795894e-2f);
    p = std::fma(p, r, 1.6666665459e-1f);
    p = std::fma(p, r, 5.0000001201e-1f);
    p = std::fma(p * r, r, r) + 1.0f;
    const int32_t bits = (static_cast<int32_t>(n) + 127) * (1 << 23);
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    // Masked rather than selected (a select would keep the loop from vectorising); the mask is also
    // 0 for a NaN exponent, which an infinite x gives.
    const float e = p * scale;
    uint32_t e_bits;
    std::memcpy(&e_bits, &e, sizeof e_bits);
    e_bits &= 0u - static_cast<uint32_t>(a >= -87.3f);
    float masked;
    std::memcpy(&masked, &e_bits, sizeof masked);
    return masked;
}

} // namespace ops
} // namespace velora
