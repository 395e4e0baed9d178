#include "common/audio/fft.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace velora {

namespace {

// Direct DFT of an odd length of real values; `step` = table_len / n. The bins above n/2 are the
// conjugates of those below.
VELORA_FMA_CLONES
void direct_dft(const float *x, int n, const float *cos_t, const float *sin_t, int table_len, int step, float *out) {
    for (int k = 0; k <= n / 2; ++k) {
        float re = 0.0f;
        float im = 0.0f;
        const int64_t k_step = static_cast<int64_t>(k) * step; // below table_len, since k < n
        int64_t r = 0;                                         // (j * k * step) mod table_len
        for (int j = 0; j < n; ++j) {
            re = std::fma(x[j], cos_t[r], re);
            im = std::fma(-x[j], sin_t[r], im);
            r += k_step;
            r -= r >= table_len ? table_len : 0;
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
        if (k > 0) {
            out[2 * (n - k)] = re;
            out[2 * (n - k) + 1] = -im;
        }
    }
}

VELORA_FMA_CLONES
void fft_rec(const float *x, int n, const float *cos_t, const float *sin_t, int table_len, float *out, float *scratch) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    const int step = table_len / n;
    if (n % 2 != 0) {
        direct_dft(x, n, cos_t, sin_t, table_len, step, out);
        return;
    }
    const int half = n / 2;
    float *even = scratch;
    float *odd = scratch + half;
    for (int i = 0; i < half; ++i) {
        even[i] = x[2 * i];
        odd[i] = x[2 * i + 1];
    }
    // E lands in out[0, n), O in out[n, 2n); the children work in the scratch beyond these n floats.
    fft_rec(even, half, cos_t, sin_t, table_len, out, scratch + n);
    fft_rec(odd, half, cos_t, sin_t, table_len, out + n, scratch + n);
    for (int k = 0; k < half; ++k) {
        const int64_t r = static_cast<int64_t>(k) * step;
        const float wr = cos_t[r];
        const float wi = -sin_t[r];
        const float er = out[2 * k], ei = out[2 * k + 1];
        const float o_re = out[n + 2 * k], o_im = out[n + 2 * k + 1];
        const float tr = std::fma(wr, o_re, -wi * o_im);
        const float ti = std::fma(wr, o_im, wi * o_re);
        out[2 * k] = er + tr;
        out[2 * k + 1] = ei + ti;
        out[n + 2 * k] = er - tr;
        out[n + 2 * k + 1] = ei - ti;
    }
}

} // namespace

void mixed_radix_fft_f32(const float *input, int n, const float *cos_table, const float *sin_table, int table_len,
                         float *output, float *scratch) {
    if (n < 1) return;
    fft_rec(input, n, cos_table, sin_table, table_len, output, scratch);
}

void radix2_fft_f64(std::vector<std::complex<double>> &data) {
    const size_t n = data.size();
    if (n < 2) return;
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    const double pi = 3.14159265358979323846;
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * pi / static_cast<double>(len);
        const std::complex<double> w_len(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = data[i + k];
                const std::complex<double> v = w * data[i + k + len / 2];
                data[i + k] = u + v;
                data[i + k + len / 2] = u - v;
                w *= w_len;
            }
        }
    }
}

} // namespace velora
