// The double-float steps need every product rounded on its own: no fused multiply-add.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "arch/cohere_v2/text/sleef_math.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velora {
namespace cohere_v2 {
namespace detail {

namespace {

// A float carried as an unevaluated sum hi + lo.
struct F2 {
    float x, y;
};

// Clears the low 12 mantissa bits, leaving 12 significant ones. The product of two such values
// fits a float's 24 bits exactly, which the multiply and divide below rely on to recover rounding
// errors.
float upper(float d) {
    uint32_t b;
    std::memcpy(&b, &d, 4);
    b &= 0xFFFFF000u;
    std::memcpy(&d, &b, 4);
    return d;
}

F2 f2_add(F2 a, F2 b) { // |a| >= |b|
    // The rounding error of s is recovered by a.x - s + b.x, evaluated left to right; regrouping
    // these terms would lose it.
    const float s = a.x + b.x;
    return {s, a.x - s + b.x + a.y + b.y};
}

F2 f2_add_f(F2 a, float b) {
    const float s = a.x + b;
    return {s, a.x - s + b + a.y};
}

F2 f2_add2_f_f(float a, float b) { // any magnitudes
    const float s = a + b;
    const float v = s - a;
    return {s, (a - (s - v)) + (b - v)};
}

F2 f2_mul_f(F2 a, float b) {
    const float ah = upper(a.x), al = a.x - ah;
    const float bh = upper(b), bl = b - bh;
    const float s = a.x * b;
    return {s, ah * bh - s + al * bh + ah * bl + al * bl + a.y * b};
}

F2 f2_div(F2 n, F2 d) {
    const float t = 1.0f / d.x;
    const float dh = upper(d.x), dl = d.x - dh;
    const float th = upper(t), tl = t - th;
    const float nhh = upper(n.x), nhl = n.x - nhh;
    const float s = n.x * t;
    // The bracket is 1 - d.x * t computed from split halves; it corrects the rounding of the
    // reciprocal t.
    const float u = nhh * th - s + nhh * tl + nhl * th + nhl * tl + s * (1 - dh * th - dh * tl - dl * th - dl * tl);
    return {s, t * (n.y - s * d.y) + u};
}

// Reads the exponent field, so the argument must be a normal number: 6.0 gives 2. The sign bit is
// masked away.
int ilogb2k(float d) {
    uint32_t b;
    std::memcpy(&b, &d, 4);
    return static_cast<int>((b >> 23) & 0xFF) - 0x7F;
}

float pow2i(int q) {
    const uint32_t b = static_cast<uint32_t>(q + 0x7F) << 23;
    float r;
    std::memcpy(&r, &b, 4);
    return r;
}

// d * 2^e by adding to the exponent bits (d normal, the result normal).
float ldexp3k(float d, int e) {
    uint32_t b;
    std::memcpy(&b, &d, 4);
    b += static_cast<uint32_t>(e) << 23;
    std::memcpy(&d, &b, 4);
    return d;
}

// Splitting e keeps each factor a normal power of two when the whole would not be: e = -150
// becomes 2^-75 twice, whereas pow2i(-150) would overrun the exponent field.
float ldexp2k(float d, int e) { return d * pow2i(e >> 1) * pow2i(e - (e >> 1)); }

const F2 kLn2 = {0.69314718246459960938f, -1.904654323148236017e-09f};

// log(m) for m = 2^e * (1 + x) / (1 - x): the shared tail of log and log1p.
float log_tail(F2 x, int e) {
    // With x = (m - 1) / (m + 1) the series is 2x + x^3 * t. The e * ln 2 and 2x terms stay in
    // double-float form, and only the small cubic part is plain float.
    const float x2 = x.x * x.x;
    float t = 0.3027294874e+0f;
    t = t * x2 + 0.3996108174e+0f;
    t = t * x2 + 0.6666694880e+0f;
    F2 s = f2_mul_f(kLn2, static_cast<float>(e));
    s = f2_add(s, F2{x.x * 2, x.y * 2});
    s = f2_add_f(s, x2 * x.x * t);
    return s.x + s.y;
}

} // namespace

float sleef_expf(float d) {
    const int q = static_cast<int>(std::rint(d * 1.442695040888963407359924681001892137f));
    // Removes q * ln 2 in two parts. The first constant has few significant bits, so its product
    // with q is exact in the working range and the remainder keeps its precision.
    float s = static_cast<float>(q) * -0.693145751953125f + d;
    s = static_cast<float>(q) * -1.428606765330187045e-06f + s;
    float u = 0.000198527617612853646278381f;
    u = u * s + 0.00139304355252534151077271f;
    u = u * s + 0.00833336077630519866943359f;
    u = u * s + 0.0416664853692054748535156f;
    u = u * s + 0.166666671633720397949219f;
    u = u * s + 0.5f;
    u = s * s * u + (s + 1.0f);
    u = ldexp2k(u, q);
    // The limits are applied last, overriding whatever the scaling produced for an exponent
    // outside its range.
    if (d < -104) {
        u = 0;
    }
    if (d > 100) {
        u = std::numeric_limits<float>::infinity();
    }
    return u;
}

float sleef_logf(float d) {
    const bool tiny = d < std::numeric_limits<float>::min();
    const float dd = tiny ? d * 18446744073709551616.0f : d; // 2^64
    // The factor 1 / 0.75 puts m in [0.75, 1.5), close to 1 where the series is accurate: d = 1.6
    // gives e = 1 and m = 0.8. Subnormals are scaled by 2^64 first because their exponent field is
    // zero.
    int e = ilogb2k(dd * (1.0f / 0.75f));
    const float m = ldexp3k(dd, -e);
    if (tiny) {
        e -= 64;
    }
    const F2 x = f2_div(f2_add2_f_f(-1, m), f2_add2_f_f(1, m));
    float r = log_tail(x, e);
    if (std::isinf(d) && d > 0) {
        r = std::numeric_limits<float>::infinity();
    }
    if (d < 0 || std::isnan(d)) {
        r = std::numeric_limits<float>::quiet_NaN();
    }
    if (d == 0) {
        r = -std::numeric_limits<float>::infinity();
    }
    return r;
}

float sleef_log1pf(float d) {
    const float dp1 = d + 1;
    const int e = ilogb2k(dp1 * (1.0f / 0.75f));
    const float t = ldexp2k(1, -e);
    // m is (1 + d) * 2^-e - 1, built from d itself rather than from the rounded dp1. For d =
    // 1e-10, dp1 is exactly 1, yet m is still 1e-10.
    const float m = d * t + (t - 1);
    const F2 x = f2_div(F2{m, 0}, f2_add2_f_f(2, m));
    float r = log_tail(x, e);
    // At this size adding 1 does not change the float, so the plain logarithm gives the answer.
    if (d > 1e+38f) {
        r = sleef_logf(d);
    }
    if (std::isnan(d) || d < -1) {
        r = std::numeric_limits<float>::quiet_NaN();
    }
    if (d == -1) {
        r = -std::numeric_limits<float>::infinity();
    }
    if (std::isinf(d) && d > 0) {
        r = std::numeric_limits<float>::infinity();
    }
    if (d == 0 && std::signbit(d)) {
        r = -0.0f;
    }
    return r;
}

} // namespace detail
} // namespace cohere_v2
} // namespace velora
