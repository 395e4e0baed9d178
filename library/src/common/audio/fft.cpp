#include "common/audio/fft.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace velora {

namespace {

// Radices in the order the stages take them: fours first, then a two, then the odd primes.
constexpr int k_max_stages = 32; // a length below 2^31 has at most 31 prime factors

int factorize(int n, int *radix) {
    int count = 0;
    while (n % 4 == 0) {
        radix[count++] = 4;
        n /= 4;
    }
    if (n % 2 == 0) {
        radix[count++] = 2;
        n /= 2;
    }
    for (int p = 3; n > 1;) {
        if (static_cast<int64_t>(p) * p > n) p = n; // what is left is prime
        if (n % p == 0) {
            radix[count++] = p;
            n /= p;
        } else {
            p += 2;
        }
    }
    return count;
}

// Twiddle tables of length table_len, read at `step` = table_len / (transform length): W(e) is
// e^(-2 pi i e/length) for 0 <= e < length.
struct Twiddles {
    const float *cos_t;
    const float *sin_t;
    int64_t step;
    float re(int64_t e) const { return cos_t[e * step]; }
    float im(int64_t e) const { return -sin_t[e * step]; }
};

// The stages work on one transform (T = float, values interleaved as re, im) or on eight at once
// (T = FloatLanes: a lane of real parts, then a lane of imaginary parts). They are inlined into the
// public functions, which carry the FMA clones.
#define VELORA_FFT_INLINE inline __attribute__((always_inline))

VELORA_FFT_INLINE float fused(float a, float b, float c) { return std::fma(a, b, c); }
VELORA_FFT_INLINE FloatLanes fused(FloatLanes a, float b, FloatLanes c) { return a * b + c; }
VELORA_FFT_INLINE FloatLanes fused(float a, FloatLanes b, FloatLanes c) { return a * b + c; }

// (ar + i ai)(br + i bi), fused.
template <typename T> VELORA_FFT_INLINE void cmul(T ar, T ai, float br, float bi, T &cr, T &ci) {
    cr = fused(ar, br, -ai * bi);
    ci = fused(ar, bi, ai * br);
}

// One self-sorting (Stockham) decimation-in-frequency stage of radix p over a complex transform of
// length n, from x to y. `l` is the product of the radices before this one and m = n / l the length of
// the sub-transforms it splits: for j < m/p and k < l the p inputs x(k + l(j + q m/p)) go through a
// p-point DFT, output r is multiplied by W(j r l) and lands at y(k + l(p j + r)).
template <typename T> VELORA_FFT_INLINE void stage(const T *x, T *y, int n, int l, int p, const Twiddles &w) {
    const int m = n / l;
    const int mp = m / p;
    const int64_t xs = static_cast<int64_t>(l) * mp; // input distance between the p points
    if (p == 2) {
        for (int j = 0; j < mp; ++j) {
            const float w1r = w.re(static_cast<int64_t>(j) * l), w1i = w.im(static_cast<int64_t>(j) * l);
            const T *a = x + 2 * static_cast<int64_t>(l) * j;
            T *b = y + 2 * static_cast<int64_t>(l) * 2 * j;
            for (int k = 0; k < l; ++k) {
                const T x0r = a[2 * k], x0i = a[2 * k + 1];
                const T x1r = a[2 * (k + xs)], x1i = a[2 * (k + xs) + 1];
                b[2 * k] = x0r + x1r;
                b[2 * k + 1] = x0i + x1i;
                cmul<T>(x0r - x1r, x0i - x1i, w1r, w1i, b[2 * (k + l)], b[2 * (k + l) + 1]);
            }
        }
        return;
    }
    if (p == 4) {
        for (int j = 0; j < mp; ++j) {
            const int64_t e = static_cast<int64_t>(j) * l;
            const float w1r = w.re(e), w1i = w.im(e);
            const float w2r = w.re(2 * e), w2i = w.im(2 * e);
            const float w3r = w.re(3 * e), w3i = w.im(3 * e);
            const T *a = x + 2 * static_cast<int64_t>(l) * j;
            T *b = y + 2 * static_cast<int64_t>(l) * 4 * j;
            for (int k = 0; k < l; ++k) {
                const T x0r = a[2 * k], x0i = a[2 * k + 1];
                const T x1r = a[2 * (k + xs)], x1i = a[2 * (k + xs) + 1];
                const T x2r = a[2 * (k + 2 * xs)], x2i = a[2 * (k + 2 * xs) + 1];
                const T x3r = a[2 * (k + 3 * xs)], x3i = a[2 * (k + 3 * xs) + 1];
                const T t0r = x0r + x2r, t0i = x0i + x2i;
                const T t1r = x0r - x2r, t1i = x0i - x2i;
                const T t2r = x1r + x3r, t2i = x1i + x3i;
                const T t3r = x1i - x3i, t3i = x3r - x1r; // -i (x1 - x3)
                b[2 * k] = t0r + t2r;
                b[2 * k + 1] = t0i + t2i;
                cmul<T>(t1r + t3r, t1i + t3i, w1r, w1i, b[2 * (k + l)], b[2 * (k + l) + 1]);
                cmul<T>(t0r - t2r, t0i - t2i, w2r, w2i, b[2 * (k + 2 * l)], b[2 * (k + 2 * l) + 1]);
                cmul<T>(t1r - t3r, t1i - t3i, w3r, w3i, b[2 * (k + 3 * l)], b[2 * (k + 3 * l) + 1]);
            }
        }
        return;
    }
    if (p == 3) {
        const float s60 = 0.866025403784438647f; // sin(2 pi/3)
        for (int j = 0; j < mp; ++j) {
            const int64_t e = static_cast<int64_t>(j) * l;
            const float w1r = w.re(e), w1i = w.im(e);
            const float w2r = w.re(2 * e), w2i = w.im(2 * e);
            const T *a = x + 2 * static_cast<int64_t>(l) * j;
            T *b = y + 2 * static_cast<int64_t>(l) * 3 * j;
            for (int k = 0; k < l; ++k) {
                const T x0r = a[2 * k], x0i = a[2 * k + 1];
                const T x1r = a[2 * (k + xs)], x1i = a[2 * (k + xs) + 1];
                const T x2r = a[2 * (k + 2 * xs)], x2i = a[2 * (k + 2 * xs) + 1];
                const T sr = x1r + x2r, si = x1i + x2i;
                const T mr = fused(-0.5f, sr, x0r), mi = fused(-0.5f, si, x0i);
                const T ur = s60 * (x1i - x2i), ui = s60 * (x2r - x1r); // -i sin60 (x1 - x2)
                b[2 * k] = x0r + sr;
                b[2 * k + 1] = x0i + si;
                cmul<T>(mr + ur, mi + ui, w1r, w1i, b[2 * (k + l)], b[2 * (k + l) + 1]);
                cmul<T>(mr - ur, mi - ui, w2r, w2i, b[2 * (k + 2 * l)], b[2 * (k + 2 * l) + 1]);
            }
        }
        return;
    }
    if (p == 5) {
        const float c1 = 0.309016994374947424f;  // cos(2 pi/5)
        const float c2 = -0.809016994374947424f; // cos(4 pi/5)
        const float s1 = 0.951056516295153572f;  // sin(2 pi/5)
        const float s2 = 0.587785252292473129f;  // sin(4 pi/5)
        for (int j = 0; j < mp; ++j) {
            const int64_t e = static_cast<int64_t>(j) * l;
            const float w1r = w.re(e), w1i = w.im(e);
            const float w2r = w.re(2 * e), w2i = w.im(2 * e);
            const float w3r = w.re(3 * e), w3i = w.im(3 * e);
            const float w4r = w.re(4 * e), w4i = w.im(4 * e);
            const T *a = x + 2 * static_cast<int64_t>(l) * j;
            T *b = y + 2 * static_cast<int64_t>(l) * 5 * j;
            for (int k = 0; k < l; ++k) {
                const T x0r = a[2 * k], x0i = a[2 * k + 1];
                const T x1r = a[2 * (k + xs)], x1i = a[2 * (k + xs) + 1];
                const T x2r = a[2 * (k + 2 * xs)], x2i = a[2 * (k + 2 * xs) + 1];
                const T x3r = a[2 * (k + 3 * xs)], x3i = a[2 * (k + 3 * xs) + 1];
                const T x4r = a[2 * (k + 4 * xs)], x4i = a[2 * (k + 4 * xs) + 1];
                const T a1r = x1r + x4r, a1i = x1i + x4i, b1r = x1r - x4r, b1i = x1i - x4i;
                const T a2r = x2r + x3r, a2i = x2i + x3i, b2r = x2r - x3r, b2i = x2i - x3i;
                const T t1r = fused(c2, a2r, fused(c1, a1r, x0r));
                const T t1i = fused(c2, a2i, fused(c1, a1i, x0i));
                const T t2r = fused(c1, a2r, fused(c2, a1r, x0r));
                const T t2i = fused(c1, a2i, fused(c2, a1i, x0i));
                // u = s b1 + s' b2, multiplied by -i: (u.im, -u.re).
                const T u1r = fused(s2, b2i, s1 * b1i), u1i = -fused(s2, b2r, s1 * b1r);
                const T u2r = fused(-s1, b2i, s2 * b1i), u2i = -fused(-s1, b2r, s2 * b1r);
                b[2 * k] = x0r + a1r + a2r;
                b[2 * k + 1] = x0i + a1i + a2i;
                cmul<T>(t1r + u1r, t1i + u1i, w1r, w1i, b[2 * (k + l)], b[2 * (k + l) + 1]);
                cmul<T>(t2r + u2r, t2i + u2i, w2r, w2i, b[2 * (k + 2 * l)], b[2 * (k + 2 * l) + 1]);
                cmul<T>(t2r - u2r, t2i - u2i, w3r, w3i, b[2 * (k + 3 * l)], b[2 * (k + 3 * l) + 1]);
                cmul<T>(t1r - u1r, t1i - u1i, w4r, w4i, b[2 * (k + 4 * l)], b[2 * (k + 4 * l) + 1]);
            }
        }
        return;
    }
    // Any other prime: a direct p-point DFT, its roots e^(-2 pi i qr/p) read as W(((q r) mod p) n/p).
    const int64_t root = static_cast<int64_t>(n) / p;
    for (int j = 0; j < mp; ++j) {
        const T *a = x + 2 * static_cast<int64_t>(l) * j;
        T *b = y + 2 * static_cast<int64_t>(l) * p * j;
        for (int k = 0; k < l; ++k) {
            for (int r = 0; r < p; ++r) {
                T re = a[0] * 0.0f, im = re;
                int64_t qr = 0; // (q r) mod p
                for (int q = 0; q < p; ++q) {
                    const T xr = a[2 * (k + q * xs)], xi = a[2 * (k + q * xs) + 1];
                    const float cr = w.re(qr * root), ci = w.im(qr * root);
                    re = fused(xr, cr, fused(-xi, ci, re));
                    im = fused(xr, ci, fused(xi, cr, im));
                    qr += r;
                    qr -= qr >= p ? p : 0;
                }
                const int64_t e = static_cast<int64_t>(j) * r * l;
                cmul<T>(re, im, w.re(e), w.im(e), b[2 * (k + static_cast<int64_t>(r) * l)],
                        b[2 * (k + static_cast<int64_t>(r) * l) + 1]);
            }
        }
    }
}

// Complex DFT of n values at `src` (left untouched) through the stages, ping-ponging between buf_a and
// buf_b (2n elements each); returns the buffer holding the result, or `src` for n = 1.
template <typename T>
VELORA_FFT_INLINE const T *complex_fft(const T *src, int n, const Twiddles &w, T *buf_a, T *buf_b) {
    int radix[k_max_stages];
    const int stages = factorize(n, radix);
    const T *from = src;
    T *to = buf_a;
    int l = 1;
    for (int s = 0; s < stages; ++s) {
        stage<T>(from, to, n, l, radix[s], w);
        l *= radix[s];
        from = to;
        to = to == buf_a ? buf_b : buf_a;
    }
    return from;
}

// Bins 0 .. n/2 of n = 2h real values from Z, the h-point complex DFT of z(j) = x(2j) + i x(2j+1):
// E(k) = (Z(k) + conj Z(h-k))/2, O(k) = (Z(k) - conj Z(h-k))/(2i), X(k) = E(k) + W(k) O(k); with
// `mirror` also the bins above, X(n-k) = conj X(k).
template <typename T> VELORA_FFT_INLINE void split_real(const T *z, int n, const Twiddles &w, T *out, bool mirror) {
    const int h = n / 2;
    const T zero = z[0] * 0.0f;
    out[0] = z[0] + z[1];
    out[1] = zero;
    out[2 * h] = z[0] - z[1];
    out[2 * h + 1] = zero;
    for (int k = 1; k < h; ++k) {
        const T zr = z[2 * k], zi = z[2 * k + 1];
        const T cr = z[2 * (h - k)], ci = -z[2 * (h - k) + 1]; // conj Z(h-k)
        const T er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
        const T orr = 0.5f * (zi - ci), oi = 0.5f * (cr - zr); // (Z - conj)/(2i)
        T tr, ti;
        cmul<T>(orr, oi, w.re(k), w.im(k), tr, ti);
        out[2 * k] = er + tr;
        out[2 * k + 1] = ei + ti;
        if (mirror) {
            out[2 * (n - k)] = er + tr;
            out[2 * (n - k) + 1] = -(ei + ti);
        }
    }
}

} // namespace

VELORA_FMA_CLONES
void mixed_radix_fft_f32(const float *input, int n, const float *cos_table, const float *sin_table, int table_len,
                         float *output, float *scratch) {
    if (n < 1) return;
    const int64_t step = table_len / n;
    if (n % 2 == 0) {
        // The real input read as n/2 complex values: a transform of half the length, then the split.
        const Twiddles half{cos_table, sin_table, 2 * step};
        const float *z = complex_fft<float>(input, n / 2, half, scratch, scratch + n);
        split_real<float>(z, n, Twiddles{cos_table, sin_table, step}, output, true);
        return;
    }
    // Odd n: the real input widened to complex in whichever buffer makes the last stage land in output.
    int radix[k_max_stages];
    const int stages = factorize(n, radix);
    float *first = stages % 2 == 0 ? output : scratch;
    float *other = first == output ? scratch : output;
    for (int j = 0; j < n; ++j) {
        first[2 * j] = input[j];
        first[2 * j + 1] = 0.0f;
    }
    const Twiddles w{cos_table, sin_table, step};
    const float *from = first;
    float *to = other;
    int l = 1;
    for (int s = 0; s < stages; ++s) {
        stage<float>(from, to, n, l, radix[s], w);
        l *= radix[s];
        from = to;
        to = to == first ? other : first;
    }
}

VELORA_FMA_CLONES
void mixed_radix_fft_f32_lanes(const FloatLanes *input, int n, const float *cos_table, const float *sin_table,
                               int table_len, FloatLanes *output, FloatLanes *scratch) {
    if (n < 2 || n % 2 != 0) return;
    const int64_t step = table_len / n;
    const Twiddles half{cos_table, sin_table, 2 * step};
    const FloatLanes *z = complex_fft<FloatLanes>(input, n / 2, half, scratch, scratch + n);
    split_real<FloatLanes>(z, n, Twiddles{cos_table, sin_table, step}, output, false);
}

std::vector<std::complex<double>> radix2_twiddles_f64(size_t n) {
    const double pi = 3.14159265358979323846;
    std::vector<std::complex<double>> w(n / 2);
    for (size_t k = 0; k < w.size(); ++k)
        w[k] = std::polar(1.0, -2.0 * pi * static_cast<double>(k) / static_cast<double>(n));
    return w;
}

void radix2_fft_f64(std::complex<double> *data, size_t n, const std::complex<double> *twiddles) {
    if (n < 2) return;
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    // Real arithmetic on the parts: std::complex's product goes through the C library's checked
    // multiplication (a call per product) without -ffast-math.
    double *d = reinterpret_cast<double *>(data);
    const double *tw = reinterpret_cast<const double *>(twiddles);
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2, stride = n / len;
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < half; ++k) {
                const double wr = tw[2 * k * stride], wi = tw[2 * k * stride + 1];
                double *a = d + 2 * (i + k), *b = d + 2 * (i + k + half);
                const double vr = wr * b[0] - wi * b[1], vi = wr * b[1] + wi * b[0];
                b[0] = a[0] - vr;
                b[1] = a[1] - vi;
                a[0] += vr;
                a[1] += vi;
            }
        }
    }
}

void radix2_fft_f64(std::vector<std::complex<double>> &data) {
    const std::vector<std::complex<double>> twiddles = radix2_twiddles_f64(data.size());
    radix2_fft_f64(data.data(), data.size(), twiddles.data());
}

} // namespace velora
