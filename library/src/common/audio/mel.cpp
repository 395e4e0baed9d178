/*
 * Computes log-mel features of a clip, one row per mel band. The constructor turns the
 * configuration into a window, a filterbank with the non-zero range of each row, and twiddles
 * where n_fft is not a power of two; it sets runnable_ last, and compute() refuses to run without
 * it. compute() counts the frames, pads the pre-emphasised signal, takes either the power-of-two
 * path in double or the mixed-radix path in single precision, and normalises the logs.
 * min_samples() repeats compute()'s length rules so that run_status() can tell a short clip from
 * other failures.
 */
#include "common/audio/mel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/audio/fft.h"
#include "platform/blas.h"
#include "platform/real_fft.h"
#include "threads.h"

namespace velora {

namespace {

constexpr double k_pi = 3.14159265358979323846;

bool is_pow2(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double k_f_sp = 200.0 / 3.0;
constexpr double k_min_log_hz = 1000.0;
constexpr double k_min_log_mel = k_min_log_hz / k_f_sp;
const double k_logstep = std::log(6.4) / 27.0;

// The two branches meet at 1000 Hz, which is mel 15. Above it 27 mels span a factor of 6.4, so
// 6400 Hz is mel 42.
double hz_to_mel(double f) {
    return f < k_min_log_hz ? f / k_f_sp : k_min_log_mel + std::log(f / k_min_log_hz) / k_logstep;
}
double mel_to_hz(double m) {
    return m < k_min_log_mel ? m * k_f_sp : k_min_log_hz * std::exp((m - k_min_log_mel) * k_logstep);
}

std::vector<float> slaney_filterbank(const MelConfig &c, int32_t n_bins) {
    const int32_t n_mels = c.num_mels;
    std::vector<double> hz(static_cast<size_t>(n_mels) + 2);
    const double m_lo = hz_to_mel(c.f_min);
    const double m_hi = hz_to_mel(c.f_max);
    // Corners evenly spaced in mel, converted back to Hz; band b uses corners b, b + 1 and b + 2,
    // so neighbours overlap by half.
    for (size_t i = 0; i < hz.size(); ++i)
        hz[i] = mel_to_hz(m_lo + (m_hi - m_lo) * static_cast<double>(i) / static_cast<double>(n_mels + 1));
    std::vector<float> fb(static_cast<size_t>(n_mels) * static_cast<size_t>(n_bins), 0.0f);
    for (int32_t b = 0; b < n_mels; ++b) {
        const double lo = hz[b], mid = hz[b + 1], hi = hz[b + 2];
        // Scales each triangle to unit area over frequency, so wide high bands do not outweigh
        // narrow low ones.
        const double enorm = 2.0 / (hi - lo);
        for (int32_t k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(c.sample_rate) * k / c.n_fft;
            // The lower of the rising and falling edges is the triangle; outside it one edge is
            // negative and the clamp gives zero.
            const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
            fb[static_cast<size_t>(b) * n_bins + k] = static_cast<float>(w * enorm);
        }
    }
    return fb;
}

// y(0) = x(0), y(i) = x(i) - p x(i-1) fused; p = 0 copies.
template <typename Sample> VELORA_FMA_CLONES void pre_emphasis(const float *x, size_t n, Sample p, Sample *y) {
    // Written without a look at n, so the clip must hold at least one sample; compute() has
    // refused empty clips by then.
    y[0] = static_cast<Sample>(x[0]);
    if (p == Sample(0)) {
        for (size_t i = 1; i < n; ++i)
            y[i] = static_cast<Sample>(x[i]);
        return;
    }
    for (size_t i = 1; i < n; ++i)
        y[i] = std::fma(-p, static_cast<Sample>(x[i - 1]), static_cast<Sample>(x[i]));
}

// |X(k)|^2 of interleaved (re, im) bins, fused, in single precision.
VELORA_FMA_CLONES void power_f32(const float *spectrum, int32_t bins, float *power) {
    for (int32_t k = 0; k < bins; ++k) {
        const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
        power[k] = std::fma(re, re, im * im);
    }
}

// Summed in double so that long rows do not lose precision. Needs n of at least 1.
double mean_of(const float *v, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += v[i];
    return sum / static_cast<double>(n);
}

// A name not listed here selects reflect padding without an error, as an unknown normalisation
// selects per_feature below. A caller that must reject unknown names has to check them beforehand.
MelFrontend::Pad parse_pad(const std::string &s) {
    if (s == "none") return MelFrontend::Pad::none;
    if (s == "constant") return MelFrontend::Pad::constant;
    return MelFrontend::Pad::reflect;
}

MelFrontend::Norm parse_norm(const std::string &s) {
    if (s == "sentence_mean") return MelFrontend::Norm::sentence_mean;
    if (s == "per_utterance") return MelFrontend::Norm::per_utterance;
    if (s == "global") return MelFrontend::Norm::global;
    if (s == "none") return MelFrontend::Norm::none;
    return MelFrontend::Norm::per_feature;
}

} // namespace

MelFrontend::MelFrontend(const MelConfig &config)
    : config_(config), pad_(parse_pad(config.pad_mode)), norm_(parse_norm(config.normalize)) {
    const MelConfig &c = config_;
    const bool geometry_ok =
        c.n_fft >= 2 && c.hop_length >= 1 && c.win_length >= 1 && c.win_length <= c.n_fft && c.num_mels >= 1;
    // A real signal's spectrum mirrors itself, so the bins up to n_fft / 2 are enough: 257 for 512
    // and 201 for 400.
    n_bins_ = c.n_fft / 2 + 1;
    pow2_ = is_pow2(c.n_fft);
    if (!geometry_ok) return; // nothing to derive; compute() refuses to run

    // Window, at offset 0 for a given window without padding, else centred in the frame.
    analysis_window_.assign(static_cast<size_t>(c.n_fft), 0.0);
    // With n_fft 512 and a window of 400 the window starts at 56, leaving 56 zeros on either side.
    const int32_t centred = (c.n_fft - c.win_length) / 2;
    if (!c.window_coeffs.empty()) {
        const int32_t offset = pad_ == Pad::none ? 0 : centred;
        // Surplus coefficients are ignored, and where too few are given the rest of the window
        // stays zero.
        const size_t count = std::min(static_cast<size_t>(c.win_length), c.window_coeffs.size());
        for (size_t i = 0; i < count; ++i)
            analysis_window_[offset + i] = c.window_coeffs[i];
    } else {
        for (int32_t i = 0; i < c.win_length; ++i) {
            double w;
            if (c.window == "hamming_periodic") {
                w = 0.54 - 0.46 * std::cos((i * 2.0 * k_pi) / c.win_length);
            } else if (c.window == "hann_periodic") {
                w = 0.5 - 0.5 * std::cos((i * 2.0 * k_pi) / c.win_length);
            } else {
                // Window names other than the two periodic ones get this symmetric Hann, which
                // falls to zero at both ends; the periodic forms divide by win_length and stop one
                // step short of repeating their first value.
                w = 0.5 - 0.5 * std::cos((i * 2.0 * k_pi) / (c.win_length - 1));
            }
            analysis_window_[centred + i] = w;
        }
    }

    filterbank_ = c.filterbank.empty() ? slaney_filterbank(c, n_bins_) : c.filterbank;
    // A filterbank given in the configuration may have a row count other than num_mels, so the
    // ranges are sized by its own length; the mismatch is caught by runnable_ at the end.
    const size_t rows = filterbank_.size() / static_cast<size_t>(n_bins_);
    band_start_.assign(rows, 0);
    band_end_.assign(rows, 0);
    for (size_t b = 0; b < rows; ++b) {
        const float *row = filterbank_.data() + b * n_bins_;
        int32_t first = -1, last = -1;
        for (int32_t k = 0; k < n_bins_; ++k) {
            if (row[k] != 0.0f) {
                if (first < 0) first = k;
                last = k;
            }
        }
        if (first >= 0) {
            // Rounds the start down to a multiple of four, for example 6 to 4. The added bins have
            // zero weight, so the sum is unchanged. A row without weights keeps the empty range 0
            // to 0.
            band_start_[b] = first & ~3;
            band_end_[b] = last + 1;
        }
    }

    if (!pow2_) {
        twiddle_cos_.resize(static_cast<size_t>(c.n_fft));
        twiddle_sin_.resize(static_cast<size_t>(c.n_fft));
        for (int32_t i = 0; i < c.n_fft; ++i) {
            const double angle = 2.0 * k_pi * i / c.n_fft;
            twiddle_cos_[i] = static_cast<float>(std::cos(angle));
            twiddle_sin_[i] = static_cast<float>(std::sin(angle));
        }
    }
    // The paths index the filterbank as num_mels rows of n_bins_ weights, so another size must not
    // run: 80 bands at n_fft 400 need exactly 80 * 201 = 16080 values.
    runnable_ = filterbank_.size() == static_cast<size_t>(c.num_mels) * static_cast<size_t>(n_bins_);
}

// Pre-emphasised clip inside its padding. The buffer is long enough for every frame's read, so an
// odd n_fft in a centred mode gets one trailing zero beyond the padding.
template <typename Sample>
std::vector<Sample> MelFrontend::padded_signal(const float *x, size_t n, size_t frames) const {
    const size_t n_fft = static_cast<size_t>(config_.n_fft);
    const size_t half = n_fft / 2;
    const size_t lead = pad_ == Pad::none ? 0 : half;
    const size_t natural = pad_ == Pad::none ? n + n_fft - static_cast<size_t>(config_.win_length) : n + 2 * half;
    // The end of the last frame's read. For 16000 samples, n_fft 400 and hop 160, centred framing
    // has 101 frames and needs 100 * 160 + 400 = 16400 values, the same as the natural length.
    const size_t needed = (frames - 1) * static_cast<size_t>(config_.hop_length) + n_fft;
    std::vector<Sample> s(std::max(natural, needed), Sample(0));
    Sample *y = s.data() + lead;
    pre_emphasis(x, n, static_cast<Sample>(config_.pre_emphasis), y);
    // Mirrors the pre-emphasised signal, so this must follow pre_emphasis(). The edge sample
    // itself is not repeated, which means y[half] must exist: compute() refuses reflect clips
    // shorter than half + 1. Constant padding keeps the zeros the buffer was made with.
    if (pad_ == Pad::reflect) {
        for (size_t i = 1; i <= half; ++i) {
            s[half - i] = y[i];
            s[half + n - 1 + i] = y[n - 1 - i];
        }
    }
    return s;
}

void MelFrontend::power_frames_pow2(const std::vector<double> &signal, size_t frames, int n_threads,
                                    std::vector<float> &power) const {
    const int32_t n_fft = config_.n_fft;
    const size_t hop = static_cast<size_t>(config_.hop_length);
    // Worker w takes frames w, w + n_threads and so on, so the stride must equal the number of
    // workers started. Each has its own RealFft because the input buffer belongs to that object,
    // and each writes its own rows of power.
    run_on_threads(n_threads, [&](int worker) {
        platform::RealFft fft(n_fft);
        std::vector<double> re(static_cast<size_t>(n_bins_)), im(static_cast<size_t>(n_bins_));
        double *in = fft.input();
        for (size_t t = static_cast<size_t>(worker); t < frames; t += static_cast<size_t>(n_threads)) {
            const double *s = signal.data() + t * hop;
            for (int32_t j = 0; j < n_fft; ++j)
                in[j] = analysis_window_[j] * s[j];
            fft.forward(re.data(), im.data());
            float *row = power.data() + t * n_bins_;
            for (int32_t k = 0; k < n_bins_; ++k)
                row[k] = static_cast<float>(re[k] * re[k] + im[k] * im[k]);
        }
    });
}

void MelFrontend::mel_frames_mixed(const std::vector<float> &signal, size_t frames, int n_threads,
                                   std::vector<float> &mel) const {
    const int32_t n_fft = config_.n_fft;
    // Even sizes take the lanes path; the code below handles odd n_fft, one frame at a time.
    if (n_fft % 2 == 0) return mel_frames_lanes(signal, frames, n_threads, mel);
    const size_t hop = static_cast<size_t>(config_.hop_length);
    std::vector<float> window(analysis_window_.begin(), analysis_window_.end());
    run_on_threads(n_threads, [&](int worker) {
        std::vector<float> frame(static_cast<size_t>(n_fft));
        std::vector<float> spectrum(mixed_radix_fft_output_size(n_fft));
        std::vector<float> scratch(mixed_radix_fft_scratch_size(n_fft));
        std::vector<float> power(static_cast<size_t>(n_bins_));
        for (size_t t = static_cast<size_t>(worker); t < frames; t += static_cast<size_t>(n_threads)) {
            const float *s = signal.data() + t * hop;
            for (int32_t j = 0; j < n_fft; ++j)
                frame[j] = window[j] * s[j];
            mixed_radix_fft_f32(frame.data(), n_fft, twiddle_cos_.data(), twiddle_sin_.data(), n_fft, spectrum.data(),
                                scratch.data());
            power_f32(spectrum.data(), n_bins_, power.data());
            for (int32_t b = 0; b < config_.num_mels; ++b) {
                const float *row = filterbank_.data() + static_cast<size_t>(b) * n_bins_;
                double acc = 0.0;
                for (int32_t k = band_start_[b]; k < band_end_[b]; ++k)
                    acc += static_cast<double>(row[k]) * static_cast<double>(power[k]);
                // Stores the log already, unlike the power-of-two path, where compute() takes the
                // logs after the matrix product. The workers share mel but write different columns
                // t.
                mel[static_cast<size_t>(b) * frames + t] = log_value(acc);
            }
        }
    });
}

// The guard and the clamp are applied in double; the log itself runs in single precision, which is
// what the result is stored in. log10 is taken as ln x / ln 10: glibc's logf is much faster than its
// log10f and the product stays within two units in the last place.
float MelFrontend::log_value(double m) const {
    constexpr float inv_ln10 = 0.434294481903251828f;
    const double c = config_.log_clamp_min;
    switch (norm_) {
    case Norm::sentence_mean:
        // Ten times log10, that is decibels; without a configured clamp the guard of 1e-10 puts
        // silence at -100.
        return 10.0f * inv_ln10 * std::log(static_cast<float>(std::max(m, c > 0 ? c : static_cast<double>(1e-10f))));
    case Norm::per_utterance:
    case Norm::global:
        // Plain log10 with a fixed guard, so silence gives -10; log_clamp_min has no effect for
        // these two normalisations.
        return inv_ln10 * std::log(static_cast<float>(std::max(m, 1e-10)));
    default:
        // Natural log for per_feature and none. Without a clamp a small offset is added to each
        // value instead of a floor, and silence gives ln(2^-24), about -16.64.
        return std::log(static_cast<float>(c > 0 ? std::max(m, c) : m + 0x1p-24));
    }
}

size_t MelFrontend::min_samples() const {
    // Zero makes run_status() pass compute()'s own status on, since no clip is shorter than that.
    if (!runnable_) return 0;
    const MelConfig &c = config_;
    const size_t hop = static_cast<size_t>(c.hop_length);
    const size_t win = static_cast<size_t>(c.win_length);
    // "per_utterance" and "global" keep all frames but the last by default: they need two.
    const bool two_frames = norm_ == Norm::per_utterance || norm_ == Norm::global;
    if (pad_ == Pad::none) return two_frames ? win + hop : win;
    // Centred framing needs two frames: n / hop + 1 reaches 2 at n = hop, while the rounded-up
    // count needs one sample more. With hop 160 and n_fft 400, reflect padding raises the minimum
    // to 201.
    const size_t two = c.ceil_frames ? hop + 1 : hop;
    return pad_ == Pad::reflect ? std::max(two, static_cast<size_t>(c.n_fft / 2) + 1) : two;
}

velora_status MelFrontend::run_status(int32_t compute_status, size_t n_samples) const {
    // The length comes first: a clip below min_samples() is reported as too short whatever
    // compute() returned.
    return n_samples < min_samples() ? VELORA_ERR_AUDIO_TOO_SHORT : static_cast<velora_status>(compute_status);
}

// Returns 0 on success and 1 on refusal. The outputs are assigned at the very end, so a refusal
// leaves them untouched.
int32_t MelFrontend::compute(const float *samples, size_t n_samples, std::vector<float> &out, int32_t &out_n_mels,
                             int32_t &out_n_frames, int32_t n_threads, int32_t frame_limit) const {
    if (!runnable_ || samples == nullptr) return 1;
    const MelConfig &c = config_;
    const size_t n = n_samples;
    const size_t hop = static_cast<size_t>(c.hop_length);
    const size_t half = static_cast<size_t>(c.n_fft / 2);

    size_t frames;
    if (pad_ == Pad::none) {
        if (n < static_cast<size_t>(c.win_length)) return 1;
        frames = (n - static_cast<size_t>(c.win_length)) / hop + 1;
    } else {
        // For 16000 samples at hop 160 the rounded-up count is 100 and the other 101; for 16100
        // samples both are 101.
        frames = c.ceil_frames ? n / hop + (n % hop != 0 ? 1 : 0) : n / hop + 1;
        if (frames < 2) return 1;
        if (pad_ == Pad::reflect && n < half + 1) return 1;
    }
    // The count is later narrowed to int for the matrix product and to int32_t for the caller.
    if (frames > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 1;

    size_t kept = frames;
    if (norm_ == Norm::per_utterance || norm_ == Norm::global) {
        // By default the last frame is dropped, so 480000 samples at hop 160 keep 3000 of 3001. A
        // positive frame_limit replaces that count but may not exceed the frames there are; the
        // other normalisations ignore it.
        const int64_t k = frame_limit > 0 ? frame_limit : static_cast<int64_t>(frames) - 1;
        if (k < 1 || k > static_cast<int64_t>(frames)) return 1;
        kept = static_cast<size_t>(k);
    }

    // A thread for at least k_frames_per_thread frames: starting one costs more than a short clip's
    // spectra (an 8 s window took 4 ms on 7 threads against 0.8 ms on one).
    constexpr size_t k_frames_per_thread = 256;
    int threads = n_threads > 0 ? n_threads : default_n_threads(8);
    // 801 frames allow at most 3 threads; below 256 frames the quotient is 0, which the next step
    // raises to 1.
    if (static_cast<size_t>(threads) > frames / k_frames_per_thread)
        threads = static_cast<int>(frames / k_frames_per_thread);
    threads = std::max(threads, 1);

    const size_t n_mels = static_cast<size_t>(c.num_mels);
    std::vector<float> mel(n_mels * frames);
    if (pow2_) {
        const std::vector<double> signal = padded_signal<double>(samples, n, frames);
        std::vector<float> power(frames * static_cast<size_t>(n_bins_));
        power_frames_pow2(signal, frames, threads, power);
        // The filterbank is bands by bins and power is frames by bins, so multiplying by the
        // transpose gives bands by frames, the layout the mixed path writes too.
        platform::sgemm_a_bt(c.num_mels, static_cast<int>(frames), n_bins_, filterbank_.data(), n_bins_, power.data(),
                             n_bins_, mel.data(), static_cast<int>(frames));
        for (float &v : mel)
            v = log_value(v);
    } else {
        const std::vector<float> signal = padded_signal<float>(samples, n, frames);
        mel_frames_mixed(signal, frames, threads, mel);
    }

    switch (norm_) {
    case Norm::sentence_mean: {
        // The floor is relative to the loudest value of the whole clip and must be applied before
        // the means are removed. A peak of -20 with top_db 80 raises lower values to -100.
        if (c.top_db > 0) {
            double peak = -std::numeric_limits<double>::infinity();
            for (float v : mel)
                peak = std::max(peak, static_cast<double>(v));
            const float floor_value = static_cast<float>(peak - c.top_db);
            for (float &v : mel)
                v = std::max(v, floor_value);
        }
        for (size_t b = 0; b < n_mels; ++b) {
            float *row = mel.data() + b * frames;
            const double mean = mean_of(row, frames);
            for (size_t t = 0; t < frames; ++t)
                row[t] = static_cast<float>(row[t] - mean);
        }
        break;
    }
    case Norm::none:
        if (pad_ != Pad::none) {
            // Blanks the frames from n / hop on, those beyond the whole hops of the clip. With
            // 16000 samples and 101 frames that is frame 100; with a rounded-up count of 100 there
            // is nothing to blank.
            for (size_t b = 0; b < n_mels; ++b)
                for (size_t t = n / hop; t < frames; ++t)
                    mel[b * frames + t] = 0.0f;
        }
        break;
    case Norm::per_utterance:
    case Norm::global: {
        double floor_value;
        if (norm_ == Norm::global) {
            // A fixed peak makes the scaling independent of the clip: with 1.5 the floor is -6.5,
            // which comes out as (-6.5 + 4) / 4 = -0.625.
            floor_value = static_cast<double>(c.global_log_mel_max) - 8.0;
        } else {
            double peak = -std::numeric_limits<double>::infinity();
            // The peak is searched in the kept frames, so a dropped last frame cannot raise the
            // floor.
            for (size_t b = 0; b < n_mels; ++b)
                for (size_t t = 0; t < kept; ++t)
                    peak = std::max(peak, static_cast<double>(mel[b * frames + t]));
            floor_value = peak - 8.0;
        }
        // Dropping frames changes the row stride from frames to kept, so the rows are repacked in
        // a new buffer.
        std::vector<float> trimmed(n_mels * kept);
        for (size_t b = 0; b < n_mels; ++b)
            for (size_t t = 0; t < kept; ++t)
                trimmed[b * kept + t] =
                    static_cast<float>((std::max(static_cast<double>(mel[b * frames + t]), floor_value) + 4.0) / 4.0);
        mel.swap(trimmed);
        break;
    }
    case Norm::per_feature: {
        // With constant padding the last frame stays out of the mean and variance and is zeroed
        // afterwards. Centred modes have at least two frames here, so one is left for the
        // statistics.
        const size_t extra = pad_ == Pad::constant ? 1 : 0;
        const size_t stats = frames - extra;
        for (size_t b = 0; b < n_mels; ++b) {
            float *row = mel.data() + b * frames;
            const double mean = mean_of(row, stats);
            double sq = 0.0;
            for (size_t t = 0; t < stats; ++t)
                sq += (row[t] - mean) * (row[t] - mean);
            // A single statistics frame has no spread: variance 0 rather than 0/0.
            const double variance = stats > 1 ? sq / static_cast<double>(stats - 1) : 0.0;
            // The small term keeps a constant row finite: its deviations are 0 and so are its
            // results.
            const double inv = 1.0 / (std::sqrt(variance) + static_cast<double>(1e-5f));
            for (size_t t = 0; t < stats; ++t)
                row[t] = static_cast<float>((row[t] - mean) * inv);
            if (extra != 0) row[stats] = 0.0f;
        }
        break;
    }
    }

    // Hands the buffer over without a copy and discards what out held. It has num_mels rows of
    // kept values, and kept equals frames unless the normalisation trimmed them.
    out.swap(mel);
    out_n_mels = c.num_mels;
    out_n_frames = static_cast<int32_t>(kept);
    return 0;
}

// Cuts the rows to n_samples / hop_length frames in place: 101 frames of a 16000-sample clip at
// hop 160 become 100. The count comes back unchanged when there is nothing to cut or mel is
// smaller than n_frames implies. A clip shorter than one hop leaves an empty mel and 0.
int32_t MelFrontend::drop_nemo_padding_frame(std::vector<float> &mel, int32_t n_frames, size_t n_samples) const {
    if (config_.hop_length < 1 || config_.num_mels < 1 || n_frames < 1) return n_frames;
    const size_t keep = n_samples / static_cast<size_t>(config_.hop_length);
    const size_t frames = static_cast<size_t>(n_frames);
    const size_t n_mels = static_cast<size_t>(config_.num_mels);
    if (frames <= keep || mel.size() < n_mels * frames) return n_frames;
    // Row 0 is already in place. Going upwards is needed because row b lands before the old start
    // of row b + 1, so no unread row is overwritten; memmove is used because a row's old and new
    // places can overlap.
    for (size_t b = 1; b < n_mels; ++b)
        std::memmove(mel.data() + b * keep, mel.data() + b * frames, keep * sizeof(float));
    mel.resize(n_mels * keep);
    return static_cast<int32_t>(keep);
}

} // namespace velora
