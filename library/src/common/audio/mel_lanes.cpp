// The mixed-radix path of the mel front-end for even FFT lengths: eight consecutive frames go through
// one transform of eight lanes, then the power, the mel projection (in double) and the log, all lane
// by lane, so that every step runs in SIMD registers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/audio/fft.h"
#include "common/audio/mel.h"
#include "threads.h"

namespace velora {

namespace {

constexpr int k_lanes = k_fft_lanes;
typedef double DoubleQuad __attribute__((vector_size(4 * sizeof(double))));
typedef int32_t IntLanes __attribute__((vector_size(k_lanes * sizeof(int32_t))));

// ln x for positive normal x, lane by lane: x = m 2^e with m in [sqrt(1/2), sqrt(2)), ln(1 + f) of
// f = m - 1 by the Cephes polynomial (within about one unit in the last place), plus e ln 2 in two
// parts.
FloatLanes log_positive(FloatLanes x) {
    IntLanes bits;
    std::memcpy(&bits, &x, sizeof bits);
    IntLanes e = ((bits >> 23) & 0xff) - 127;
    const IntLanes mant = (bits & 0x007fffff) | 0x3f800000;
    FloatLanes m;
    std::memcpy(&m, &mant, sizeof m);
    const IntLanes big = m > 1.41421356237309505f; // -1 where m is above sqrt 2
    m = big ? m * 0.5f : m;
    e = e - big;
    const FloatLanes f = m - 1.0f;
    const FloatLanes z = f * f;
    FloatLanes y = 7.0376836292e-2f * f - 1.1514610310e-1f;
    y = y * f + 1.1676998740e-1f;
    y = y * f - 1.2420140846e-1f;
    y = y * f + 1.4249322787e-1f;
    y = y * f - 1.6668057665e-1f;
    y = y * f + 2.0000714765e-1f;
    y = y * f - 2.4999993993e-1f;
    y = y * f + 3.3333331174e-1f;
    y = y * f * z;
    const FloatLanes ef = __builtin_convertvector(e, FloatLanes);
    y = y + -2.12194440e-4f * ef;
    y = y - 0.5f * z;
    return f + y + 0.693359375f * ef;
}

} // namespace

void MelFrontend::log_values(const double *m, float *out, size_t n) const {
    const double c = config_.log_clamp_min;
    // The guard or clamp of the variant, in double; then single-precision logs, eight at a time.
    double floor_value = 0.0, shift = 0.0;
    float scale = 1.0f;
    switch (norm_) {
    case Norm::sentence_mean:
        floor_value = c > 0 ? c : static_cast<double>(1e-10f);
        scale = 10.0f * 0.434294481903251828f;
        break;
    case Norm::per_utterance:
    case Norm::global:
        floor_value = 1e-10;
        scale = 0.434294481903251828f;
        break;
    default:
        if (c > 0)
            floor_value = c;
        else
            shift = 0x1p-24;
        break;
    }
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(std::max(m[i] + shift, floor_value));
    bool all_normal = true;
    for (size_t i = 0; i + k_lanes <= n; i += k_lanes) {
        FloatLanes arg;
        std::memcpy(&arg, out + i, sizeof arg);
        const IntLanes normal = (arg >= std::numeric_limits<float>::min()) & (arg <= std::numeric_limits<float>::max());
        const FloatLanes r = log_positive(arg) * scale;
        std::memcpy(out + i, &r, sizeof r);
        for (int l = 0; l < k_lanes; ++l)
            all_normal = all_normal && normal[l] != 0;
    }
    // Subnormal, infinite or NaN arguments (a tiny clamp, a broken input) take the scalar log.
    if (!all_normal)
        for (size_t i = 0; i < n; ++i) {
            const float arg = static_cast<float>(std::max(m[i] + shift, floor_value));
            if (!(arg >= std::numeric_limits<float>::min() && arg <= std::numeric_limits<float>::max()))
                out[i] = log_value(m[i]);
        }
}

void MelFrontend::mel_frames_lanes(const std::vector<float> &signal, size_t frames, int n_threads,
                                   std::vector<float> &mel) const {
    const int32_t n_fft = config_.n_fft;
    const size_t hop = static_cast<size_t>(config_.hop_length);
    const size_t blocks = (frames + k_lanes - 1) / k_lanes;
    std::vector<float> window(analysis_window_.begin(), analysis_window_.end());
    run_on_threads(n_threads, [&](int worker) {
        std::vector<FloatLanes> frame(static_cast<size_t>(n_fft));
        std::vector<FloatLanes> spectrum(mixed_radix_fft_lanes_output_size(n_fft));
        std::vector<FloatLanes> scratch(mixed_radix_fft_lanes_scratch_size(n_fft));
        std::vector<FloatLanes> power(static_cast<size_t>(n_bins_));
        const size_t n_mels = static_cast<size_t>(config_.num_mels);
        std::vector<double> sums(n_mels * k_lanes); // band b, lane l at b * k_lanes + l
        std::vector<float> logs(n_mels * k_lanes);
        for (size_t blk = static_cast<size_t>(worker); blk < blocks; blk += static_cast<size_t>(n_threads)) {
            const size_t t0 = blk * k_lanes;
            const int lanes = static_cast<int>(std::min<size_t>(k_lanes, frames - t0));
            // Lane l holds frame t0 + l; lanes past the last frame stay zero.
            for (int l = 0; l < k_lanes; ++l) {
                if (l < lanes) {
                    const float *s = signal.data() + (t0 + static_cast<size_t>(l)) * hop;
                    for (int32_t j = 0; j < n_fft; ++j)
                        frame[static_cast<size_t>(j)][l] = window[static_cast<size_t>(j)] * s[j];
                } else {
                    for (int32_t j = 0; j < n_fft; ++j)
                        frame[static_cast<size_t>(j)][l] = 0.0f;
                }
            }
            mixed_radix_fft_f32_lanes(frame.data(), n_fft, twiddle_cos_.data(), twiddle_sin_.data(), n_fft,
                                      spectrum.data(), scratch.data());
            for (int32_t k = 0; k < n_bins_; ++k) {
                const FloatLanes re = spectrum[2 * static_cast<size_t>(k)],
                                 im = spectrum[2 * static_cast<size_t>(k) + 1];
                power[static_cast<size_t>(k)] = re * re + im * im;
            }
            for (int32_t b = 0; b < config_.num_mels; ++b) {
                const float *row = filterbank_.data() + static_cast<size_t>(b) * n_bins_;
                // Two accumulators of four lanes each, which stay in registers.
                DoubleQuad lo = {}, hi = {};
                for (int32_t k = band_start_[b]; k < band_end_[b]; ++k) {
                    const FloatLanes p = power[static_cast<size_t>(k)];
                    const double w = row[k];
                    lo += w * __builtin_convertvector(__builtin_shufflevector(p, p, 0, 1, 2, 3), DoubleQuad);
                    hi += w * __builtin_convertvector(__builtin_shufflevector(p, p, 4, 5, 6, 7), DoubleQuad);
                }
                std::memcpy(&sums[static_cast<size_t>(b) * k_lanes], &lo, sizeof lo);
                std::memcpy(&sums[static_cast<size_t>(b) * k_lanes + 4], &hi, sizeof hi);
            }
            log_values(sums.data(), logs.data(), logs.size());
            for (size_t b = 0; b < n_mels; ++b)
                std::memcpy(mel.data() + b * frames + t0, &logs[b * k_lanes],
                            static_cast<size_t>(lanes) * sizeof(float));
        }
    });
}

} // namespace velora
