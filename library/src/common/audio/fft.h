// The library's own FFTs: single-precision mixed radix for the mel front-end's lengths that are not a
// power of two, and a double-precision radix-2 transform for the Kaldi filter-bank front-end.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

// Functions whose inner loops are fused multiply-adds get a hardware-FMA clone, picked at load time
// where the CPU has it; elsewhere the C library's fma keeps the same results. Not under
// ThreadSanitizer, whose instrumented clone resolver would run before the sanitizer is set up.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define VELORA_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VELORA_FMA_CLONES
#endif

namespace velora {

// Buffer sizes (in floats) of mixed_radix_fft_f32 for a length n.
inline size_t mixed_radix_fft_scratch_size(int n) { return 2 * static_cast<size_t>(n) + 2; }
inline size_t mixed_radix_fft_output_size(int n) { return 2 * static_cast<size_t>(n); }

// Complex DFT X(k) = sum_j x(j) e^(-2 pi i jk/n) of n real inputs, written as n interleaved
// (re, im) pairs to `output`. The twiddles come from tables of length `table_len` holding
// cos(2 pi i/table_len) and sin(2 pi i/table_len); n must divide table_len. Even lengths recurse by
// radix 2 down to a direct DFT of the odd part. `scratch` holds mixed_radix_fft_scratch_size(n)
// floats.
void mixed_radix_fft_f32(const float *input, int n, const float *cos_table, const float *sin_table, int table_len,
                         float *output, float *scratch);

// Eight floats, one per transform of mixed_radix_fft_f32_lanes (a GNU vector: the compiler maps it
// to SIMD registers where the target has them).
typedef float FloatLanes __attribute__((vector_size(8 * sizeof(float))));
constexpr int k_fft_lanes = 8;

// Buffer sizes (in FloatLanes) of mixed_radix_fft_f32_lanes for an even length n.
inline size_t mixed_radix_fft_lanes_scratch_size(int n) { return 2 * static_cast<size_t>(n); }
inline size_t mixed_radix_fft_lanes_output_size(int n) { return static_cast<size_t>(n) + 2; }

// Eight real DFTs of one even length n at once, as mixed_radix_fft_f32 computes each: input[j] holds
// value j of all eight inputs; bin k (0 .. n/2 only) lands in output[2k] (real parts) and output[2k+1]
// (imaginary parts). Does nothing for odd n.
void mixed_radix_fft_f32_lanes(const FloatLanes *input, int n, const float *cos_table, const float *sin_table,
                               int table_len, FloatLanes *output, FloatLanes *scratch);

// In-place forward radix-2 FFT of a power-of-two length (bit reversal, then butterfly stages).
void radix2_fft_f64(std::vector<std::complex<double>> &data);

// The twiddles e^(-2 pi i k / n), k < n / 2, of radix2_fft_f64 for a power-of-two length n.
std::vector<std::complex<double>> radix2_twiddles_f64(size_t n);

// radix2_fft_f64 of n values with the twiddles of radix2_twiddles_f64(n) made beforehand.
void radix2_fft_f64(std::complex<double> *data, size_t n, const std::complex<double> *twiddles);

} // namespace velora
