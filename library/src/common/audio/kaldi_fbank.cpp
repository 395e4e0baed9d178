/*
 * Turns samples into stacked log filter-bank rows. The constructor derives the FFT size, mel
 * weights, band ranges, twiddles and window without rejecting bad parameters; compute() asks
 * refusal() before it uses those tables. compute() then cuts the clip into frames, hands blocks of
 * them to log_mel_frames() on worker threads, stacks neighbouring frames into output rows and
 * applies CMVN. The workers read the tables and write separate parts of one feature buffer, so
 * they need no lock.
 */
#include "common/audio/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <utility>

#include "common/audio/fft.h"
#include "threads.h"

namespace velora {

namespace {

constexpr double k_pi = 3.14159265358979323846;
constexpr float k_preemph = 0.97f;
constexpr float k_log_floor = 0x1p-23f; // single-precision epsilon

double htk_mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

} // namespace

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams params) : params_(std::move(params)) {
    const KaldiFbankParams &p = params_;
    // The smallest power of two that holds a frame: 400 samples give 512, and a length of 1 or
    // less leaves 1. The cap keeps the doubling within int32_t; refusal() turns longer frames
    // away.
    while (fft_size_ < p.frame_length && fft_size_ < (1 << 30))
        fft_size_ *= 2;

    if (p.num_mels > 0) {
        const int32_t n_bins = fft_size_ / 2 + 1;
        mel_banks_.assign(static_cast<size_t>(p.num_mels) * n_bins, 0.0f);
        const double low = htk_mel(20.0);
        const float nyquist = static_cast<float>(p.sample_rate) / 2.0f;
        const double high = htk_mel(static_cast<double>(nyquist));
        // Neighbouring triangles share corners, so num_mels of them need num_mels + 2 corners,
        // which lie num_mels + 1 equal steps apart.
        const double step = (high - low) / (p.num_mels + 1);
        const double bin_hz = static_cast<double>(p.sample_rate) / fft_size_;
        // Kaldi's triangles: linear in mel between mel-spaced corners, each bin weighed by the mel
        // value of its frequency.
        for (int32_t b = 0; b < p.num_mels; ++b) {
            const double left = std::fma(static_cast<double>(b), step, low);
            const double centre = std::fma(static_cast<double>(b + 1), step, low);
            const double right = std::fma(static_cast<double>(b + 2), step, low);
            for (int32_t k = 0; k < n_bins; ++k) {
                const double m = htk_mel(bin_hz * k);
                // Strict on both sides: a bin on an outer corner weighs zero, and a bin that
                // passes guarantees that the width divided by below is above zero.
                if (!(m > left && m < right)) continue;
                double w = m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre);
                mel_banks_[static_cast<size_t>(b) * n_bins + k] = static_cast<float>(std::max(w, 0.0));
            }
        }
        band_first_.assign(static_cast<size_t>(p.num_mels), 0);
        band_last_.assign(static_cast<size_t>(p.num_mels), 0);
        for (int32_t b = 0; b < p.num_mels; ++b) {
            const float *bank = mel_banks_.data() + static_cast<size_t>(b) * n_bins;
            // Trims the zero weights at both ends so that log_mel_frames() sums the non-zero span.
            // A band too narrow to catch a bin ends with first == last == n_bins, an empty range,
            // and its features come out at the log floor.
            int32_t first = 0, last = n_bins;
            while (first < n_bins && bank[first] == 0.0f)
                ++first;
            while (last > first && bank[last - 1] == 0.0f)
                --last;
            band_first_[static_cast<size_t>(b)] = first;
            band_last_[static_cast<size_t>(b)] = last;
        }
    }
    twiddles_ = radix2_twiddles_f64(static_cast<size_t>(fft_size_));

    if (p.frame_length >= 1) {
        hamming_window_.assign(static_cast<size_t>(p.frame_length), 1.0f);
        // A one-sample frame keeps the weight 1, since the formula would divide by frame_length -
        // 1 = 0.
        if (p.frame_length > 1) {
            const double a = 2.0 * k_pi / (p.frame_length - 1);
            for (int32_t j = 0; j < p.frame_length; ++j)
                hamming_window_[j] = static_cast<float>(0.54 - 0.46 * std::cos(j * a));
        }
    }
}

const char *KaldiFbankFrontend::refusal(const KaldiFbankParams &p) {
    if (p.num_mels < 1) return "num_mels must be positive";
    if (p.frame_length < 1 || p.frame_length > (1 << 30)) return "frame length out of range";
    if (p.frame_shift < 1) return "frame shift must be positive";
    if (p.lfr_m < 0 || p.lfr_n < 1) return "LFR stacking needs lfr_m >= 0 and lfr_n >= 1";
    // The product is taken in 64 bits so that large values cannot wrap past the check. With lfr_m
    // 7 and num_mels 80 a row needs 560 values; a larger out_dim passes and leaves the surplus
    // columns without features.
    if (p.out_dim < 0 || static_cast<int64_t>(p.lfr_m) * p.num_mels > p.out_dim)
        return "output dimension smaller than lfr_m x num_mels";
    if (p.apply_cmvn &&
        (p.cmvn_shift.size() < static_cast<size_t>(p.out_dim) || p.cmvn_scale.size() < static_cast<size_t>(p.out_dim)))
        return "CMVN requested without shift and scale vectors of the output dimension";
    return nullptr;
}

// Needs parameters that refusal() accepts and samples up to (end - 1) * frame_shift +
// frame_length; neither is checked here. The buffers are local, so concurrent calls do not disturb
// each other.
void KaldiFbankFrontend::log_mel_frames(const float *samples, size_t begin, size_t end, float *features) const {
    const KaldiFbankParams &p = params_;
    const size_t len = static_cast<size_t>(p.frame_length);
    const size_t n_mels = static_cast<size_t>(p.num_mels);
    const size_t n_bins = static_cast<size_t>(fft_size_ / 2 + 1);
    const float scale = p.upscale_samples ? 32768.0f : 1.0f;
    std::vector<float> frame(len);
    std::vector<std::complex<double>> spectrum(static_cast<size_t>(fft_size_));
    std::vector<float> power(n_bins);
    for (size_t t = begin; t < end; ++t) {
        const float *x = samples + t * static_cast<size_t>(p.frame_shift);
        double sum = 0.0;
        for (size_t j = 0; j < len; ++j) {
            frame[j] = x[j] * scale;
            sum += frame[j];
        }
        const float mean = static_cast<float>(sum / static_cast<double>(len));
        for (size_t j = 0; j < len; ++j)
            frame[j] -= mean;
        // Runs backwards because it works in place: frame[j - 1] must still hold its value from
        // before pre-emphasis.
        for (size_t j = len - 1; j > 0; --j)
            frame[j] = std::fma(-k_preemph, frame[j - 1], frame[j]);
        // The first sample has no predecessor and stands in for its own, x - 0.97x.
        frame[0] *= 1.0f - k_preemph;
        for (size_t j = 0; j < len; ++j)
            frame[j] *= hamming_window_[j];

        // The transform works in place, so the previous frame's spectrum must be cleared,
        // including the tail beyond the frame length that serves as zero padding.
        std::fill(spectrum.begin(), spectrum.end(), std::complex<double>(0.0, 0.0));
        for (size_t j = 0; j < len; ++j)
            spectrum[j] = std::complex<double>(frame[j], 0.0);
        radix2_fft_f64(spectrum.data(), spectrum.size(), twiddles_.data());
        for (size_t k = 0; k < n_bins; ++k) {
            const double re = spectrum[k].real(), im = spectrum[k].imag();
            power[k] = static_cast<float>(std::fma(re, re, im * im));
        }

        float *feat = features + (t - begin) * n_mels;
        for (size_t b = 0; b < n_mels; ++b) {
            const float *bank = mel_banks_.data() + b * n_bins;
            float s = 0.0f;
            for (int32_t k = band_first_[b]; k < band_last_[b]; ++k)
                s += bank[k] * power[static_cast<size_t>(k)];
            // The floor keeps silence finite: ln(2^-23) is about -15.94.
            feat[b] = std::log(std::max(s, k_log_floor));
        }
    }
}

int KaldiFbankFrontend::compute(const float *samples, size_t n_samples, std::vector<float> &out, int n_threads) const {
    const KaldiFbankParams &p = params_;
    out.clear();
    if (refusal(p) != nullptr || samples == nullptr) return 0;
    const size_t len = static_cast<size_t>(p.frame_length);
    if (n_samples < len) return 0;

    // Only whole frames count: 16000 samples with length 400 and shift 160 give 15600 / 160 + 1 =
    // 98, and the samples left over are dropped.
    const size_t n_frames = (n_samples - len) / static_cast<size_t>(p.frame_shift) + 1;
    const size_t n_mels = static_cast<size_t>(p.num_mels);
    std::vector<float> features(n_frames * n_mels);
    // Blocks of at least k_frames_per_worker frames, so that a short clip stays on one thread.
    constexpr size_t k_frames_per_worker = 256;
    const size_t workers =
        std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(n_threads > 0 ? n_threads : default_n_threads(8)),
                                             n_frames / k_frames_per_worker));
    // Rounded up so that the blocks cover the clip; the clamps below shorten the last block or
    // leave it empty. 600 frames allow at most two workers, with 300 frames each.
    const size_t per = (n_frames + workers - 1) / workers;
    run_on_threads(static_cast<int>(workers), [&](int worker) {
        const size_t begin = std::min(n_frames, per * static_cast<size_t>(worker));
        const size_t end = std::min(n_frames, begin + per);
        if (begin < end) log_mel_frames(samples, begin, end, features.data() + begin * n_mels);
    });

    const size_t lfr_n = static_cast<size_t>(p.lfr_n);
    const size_t out_dim = static_cast<size_t>(p.out_dim);
    // Rounded up, so a last step with fewer than lfr_n frames still gives a row: 98 frames at
    // lfr_n 6 make 17 rows.
    const size_t rows = (n_frames + lfr_n - 1) / lfr_n;
    if (rows > static_cast<size_t>(std::numeric_limits<int>::max())) return 0;
    const int64_t back = (p.lfr_m - 1) / 2;
    out.assign(rows * out_dim, 0.0f);
    for (size_t r = 0; r < rows; ++r) {
        float *row = out.data() + r * out_dim;
        for (int32_t j = 0; j < p.lfr_m; ++j) {
            // The window is centred on frame r * lfr_n, and the edge frames are repeated where it
            // runs over. With lfr_m 7, row 0 takes frames 0, 0, 0, 0, 1, 2, 3; with 98 frames and
            // lfr_n 6, row 16 takes 93 to 97 and then 97 twice more.
            int64_t src = static_cast<int64_t>(r * lfr_n) - back + j;
            src = std::min<int64_t>(std::max<int64_t>(src, 0), static_cast<int64_t>(n_frames) - 1);
            std::copy_n(features.data() + static_cast<size_t>(src) * n_mels, n_mels,
                        row + static_cast<size_t>(j) * n_mels);
        }
    }
    // Covers the whole row, so surplus columns, zero until here, become shift times scale.
    if (p.apply_cmvn && out_dim > 0) {
        for (size_t r = 0; r < rows; ++r) {
            float *row = out.data() + r * out_dim;
            for (size_t d = 0; d < out_dim; ++d)
                row[d] = (row[d] + p.cmvn_shift[d]) * p.cmvn_scale[d];
        }
    }
    return static_cast<int>(rows);
}

} // namespace velora
