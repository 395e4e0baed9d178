// A single-precision exponential for vectorised loops (softmax, GELU).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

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

// 1 / (1 + e^-x) without overflow on either side, inlined into vectorised loops.
inline float sigmoid_inline(float x) {
    const float e = exp_nonpositive(-std::fabs(x));
    const float r = 1.0f / (1.0f + e);
    return x >= 0.0f ? r : e * r;
}

// The largest of of(s[j]) over s[0, n) (-inf for an empty row). The lanes are a vector of the
// compiler's: written as an array of sixteen, the loop stays scalar at -O3.
template <class Of> inline float row_max_of(const float *s, int64_t n, Of of) {
    constexpr int64_t lanes = 16;
    typedef float Lanes __attribute__((vector_size(lanes * sizeof(float))));
    const float neg_inf = -std::numeric_limits<float>::infinity();
    Lanes lane_max;
    for (int64_t l = 0; l < lanes; ++l)
        lane_max[l] = neg_inf;
    int64_t j = 0;
    for (; j + lanes <= n; j += lanes) {
        Lanes v;
        std::memcpy(&v, s + j, sizeof v);
        for (int64_t l = 0; l < lanes; ++l)
            v[l] = of(v[l]);
        lane_max = v > lane_max ? v : lane_max;
    }
    float mx = neg_inf;
    for (int64_t l = 0; l < lanes; ++l)
        mx = std::max(mx, lane_max[l]);
    for (; j < n; ++j)
        mx = std::max(mx, of(s[j]));
    return mx;
}

// The largest of s[0, n) (-inf for an empty row).
inline float row_max(const float *s, int64_t n) {
    return row_max_of(s, n, [](float v) { return v; });
}

// The largest finite value of s[0, n); -inf when there is none.
inline float row_max_finite(const float *s, int64_t n) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    return row_max_of(s, n, [](float v) { return std::fabs(v) < inf ? v : -inf; });
}

// s <- e^(s - mx) for mx >= max s, returning the sum; lanes as in row_max.
inline float exp_row(float *s, int64_t n, float mx) {
    constexpr int64_t lanes = 16;
    float lane_sum[lanes] = {};
    int64_t j = 0;
    for (; j + lanes <= n; j += lanes)
        for (int64_t l = 0; l < lanes; ++l) {
            const float e = exp_nonpositive(s[j + l] - mx);
            s[j + l] = e;
            lane_sum[l] += e;
        }
    float sum = 0.0f;
    for (; j < n; ++j) {
        s[j] = exp_nonpositive(s[j] - mx);
        sum += s[j];
    }
    for (float l : lane_sum)
        sum += l;
    return sum;
}

// The sum of e^(s[j] - mx) over the values of s[0, n) at most mx (+inf and NaN count 0) for a finite
// mx: terms and sums of 256 in single precision, the total in double; a log-partition over a
// vocabulary without a call per value. Lanes as in row_max; a row holding +inf or NaN takes a plain
// loop (the exponential's argument must not be either).
inline double exp_sum_at_most(const float *s, int64_t n, float mx) {
    int above = 0;
    for (int64_t j = 0; j < n; ++j)
        above |= static_cast<int>(!(s[j] <= mx));
    double sum = 0.0;
    int64_t j = 0;
    if (above == 0) {
        constexpr int64_t lanes = 16, block = 256;
        for (; j + block <= n; j += block) {
            float lane_sum[lanes] = {};
            for (int64_t b = 0; b < block; b += lanes)
                for (int64_t l = 0; l < lanes; ++l)
                    lane_sum[l] += exp_nonpositive(s[j + b + l] - mx);
            float block_sum = 0.0f;
            for (float l : lane_sum)
                block_sum += l;
            sum += static_cast<double>(block_sum);
        }
    }
    for (; j < n; ++j)
        if (s[j] <= mx) sum += static_cast<double>(exp_nonpositive(s[j] - mx));
    return sum;
}

// s <- e^(s - m) for m the largest value of s, returning the sum; a row of -inf only becomes all 0
// (m is taken as 0). The largest value itself (-inf for such a row) goes to `max` when given.
inline float exp_shifted_row(float *s, int64_t n, float *max = nullptr) {
    float mx = row_max(s, n);
    if (max != nullptr) *max = mx;
    if (!(mx > -std::numeric_limits<float>::infinity())) mx = 0.0f;
    return exp_row(s, n, mx);
}

} // namespace ops
} // namespace velora
