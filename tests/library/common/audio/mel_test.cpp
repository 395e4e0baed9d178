// The log-mel front-end against a slow, obvious reference: direct DFT in double, Slaney filters from
// their formulas, the log variants and normalisations written out plainly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/audio/mel.h"
#include "test_audio.h"

namespace {

using velora::MelConfig;
using velora::MelFrontend;

using velora_test::test_audio;

// ---- the reference ----

bool ref_centred(const MelConfig &c) { return c.pad_mode != "none"; }

// With "none" padding a frame needs a whole window of real samples, and ceil_frames has no effect:
// 16000 samples, window 400 and hop 160 give 15600 / 160 + 1 = 98. The padded modes count by hop
// alone: 16000 samples give 101 frames, or 100 with ceil_frames, and 16001 samples with
// ceil_frames give 101. The subtraction is unsigned, so the check for fewer samples than the
// window has to come first.
size_t ref_frames(const MelConfig &c, size_t n) {
    if (!ref_centred(c)) return n < static_cast<size_t>(c.win_length) ? 0 : (n - c.win_length) / c.hop_length + 1;
    return c.ceil_frames ? (n + c.hop_length - 1) / c.hop_length : n / c.hop_length + 1;
}

// The result has n_fft entries, zero outside the window, so ref_power can multiply a whole frame
// by it without knowing win_length.
std::vector<double> ref_window(const MelConfig &c) {
    std::vector<double> w(static_cast<size_t>(c.n_fft), 0.0);
    const int centre_offset = (c.n_fft - c.win_length) / 2;
    if (!c.window_coeffs.empty()) {
        // Only a window given as coefficients moves to the start of the frame under "none"
        // padding. A computed window stays centred in every mode, for example at offset 56 for 400
        // in 512.
        const int offset = ref_centred(c) ? centre_offset : 0;
        // Stopping at the shorter of the two lengths leaves zeros after a given window that has
        // fewer than win_length values.
        for (int i = 0; i < c.win_length && i < static_cast<int>(c.window_coeffs.size()); ++i)
            w[static_cast<size_t>(offset + i)] = c.window_coeffs[static_cast<size_t>(i)];
        return w;
    }
    for (int i = 0; i < c.win_length; ++i) {
        double v;
        // The periodic forms divide by win_length and the symmetric one by win_length - 1, so only
        // the symmetric window returns to zero at its last sample. An unknown name falls through
        // to the symmetric Hann window, and a test case relies on that. The symmetric form needs
        // win_length of at least 2, or the division is 0 / 0.
        if (c.window == "hamming_periodic")
            v = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / c.win_length);
        else if (c.window == "hann_periodic")
            v = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / c.win_length);
        else
            v = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (c.win_length - 1));
        w[static_cast<size_t>(centre_offset + i)] = v;
    }
    return w;
}

// Pre-emphasised, padded signal; reads past its end are zero.
std::vector<double> ref_signal(const MelConfig &c, const std::vector<float> &x) {
    // Pre-emphasis runs before padding, so reflected samples are copies of filtered values and the
    // filter never runs across the padding boundary.
    const size_t n = x.size();
    std::vector<double> y(n);
    // The first sample has no predecessor and passes through unchanged.
    for (size_t i = 0; i < n; ++i)
        y[i] = x[i] - (i > 0 ? static_cast<double>(c.pre_emphasis) * x[i - 1] : 0.0);
    if (!ref_centred(c)) return y;
    const size_t half = static_cast<size_t>(c.n_fft / 2);
    std::vector<double> s;
    // Reflection leaves out the edge sample itself: the left side is y[half] down to y[1], the
    // right side y[n - 2] down to y[n - 1 - half]. This reads valid samples only if n is greater
    // than half, so n_fft 400 needs at least 201 samples. Constant padding has no such limit.
    for (size_t i = half; i >= 1; --i)
        s.push_back(c.pad_mode == "constant" ? 0.0 : y[i]);
    s.insert(s.end(), y.begin(), y.end());
    for (size_t i = 1; i <= half; ++i)
        s.push_back(c.pad_mode == "constant" ? 0.0 : y[n - 1 - i]);
    return s;
}

// Returns one row per frame with n_fft / 2 + 1 values of squared magnitude. The cost grows with
// n_fft squared for each frame, which is why the clips compared against it are short.
std::vector<std::vector<double>> ref_power(const MelConfig &c, const std::vector<float> &x) {
    const std::vector<double> s = ref_signal(c, x);
    const std::vector<double> w = ref_window(c);
    const size_t frames = ref_frames(c, x.size());
    const size_t n_fft = static_cast<size_t>(c.n_fft);
    std::vector<std::vector<double>> p(frames, std::vector<double>(n_fft / 2 + 1));
    std::vector<std::complex<double>> e(n_fft); // e^(-2 pi i m / n_fft)
    // One turn of the unit circle is enough for every bin, because the exponent repeats with
    // period n_fft; the inner loop reduces j * k by that modulus.
    for (size_t m = 0; m < n_fft; ++m)
        e[m] = std::polar(1.0, -2.0 * M_PI * static_cast<double>(m) / n_fft);
    for (size_t t = 0; t < frames; ++t) {
        for (size_t k = 0; k <= n_fft / 2; ++k) {
            std::complex<double> acc = 0.0;
            for (size_t j = 0; j < n_fft; ++j) {
                const size_t at = t * c.hop_length + j;
                // Frames can run past the signal. With odd n_fft the padding adds one sample less
                // than n_fft: for 401 and 3200 samples the padded length is 3600, while the last
                // frame starts at 3200 and reads index 3600. With "none" padding, n_fft may also
                // be longer than the window that set the frame count.
                const double v = at < s.size() ? s[at] : 0.0;
                acc += w[j] * v * e[(j * k) % n_fft];
            }
            p[t][k] = std::norm(acc);
        }
    }
    return p;
}

// The scale is linear below 1000 Hz and logarithmic above, and the two parts meet at mel 15. As an
// example, 6400 Hz maps to 15 + 27 = 42.
double slaney_mel(double hz) {
    return hz < 1000.0 ? 3.0 * hz / 200.0 : 15.0 + 27.0 * std::log(hz / 1000.0) / std::log(6.4);
}
// Exact inverse of slaney_mel, with the branch at mel 15 matching its branch at 1000 Hz; mel 42
// gives back 6400 Hz.
double slaney_hz(double mel) {
    return mel < 15.0 ? 200.0 * mel / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0);
}

// A given filter bank replaces the computed one entirely. It is read as num_mels rows of n_fft / 2
// + 1 weights, so it must hold that many values.
std::vector<std::vector<double>> ref_filters(const MelConfig &c) {
    const size_t bins = static_cast<size_t>(c.n_fft / 2 + 1);
    std::vector<std::vector<double>> fb(static_cast<size_t>(c.num_mels), std::vector<double>(bins, 0.0));
    if (!c.filterbank.empty()) {
        for (size_t b = 0; b < fb.size(); ++b)
            for (size_t k = 0; k < bins; ++k)
                fb[b][k] = c.filterbank[b * bins + k];
        return fb;
    }
    const double lo = slaney_mel(c.f_min), hi = slaney_mel(c.f_max);
    // Neighbouring triangles share edges: filter b rises from edge b to b + 1 and falls to b + 2,
    // so num_mels filters need num_mels + 2 edges. The edges are evenly spaced in mel, not in Hz.
    std::vector<double> edge(static_cast<size_t>(c.num_mels) + 2);
    for (size_t i = 0; i < edge.size(); ++i)
        edge[i] = slaney_hz(lo + (hi - lo) * i / (c.num_mels + 1));
    for (size_t b = 0; b < fb.size(); ++b) {
        for (size_t k = 0; k < bins; ++k) {
            const double f = static_cast<double>(c.sample_rate) * k / c.n_fft;
            // The smaller of the two slopes is the triangle, negative outside its edges and so cut
            // to zero. The factor 2 / width gives each triangle unit area, so wide filters are
            // lower than narrow ones. A filter narrower than the bin spacing can miss every bin
            // and stay all zero.
            const double rise = (f - edge[b]) / (edge[b + 1] - edge[b]);
            const double fall = (edge[b + 2] - f) / (edge[b + 2] - edge[b + 1]);
            fb[b][k] = std::max(0.0, std::min(rise, fall)) * 2.0 / (edge[b + 2] - edge[b]);
        }
    }
    return fb;
}

// Expected output, mel-major, with its frame count.
struct RefOut {
    std::vector<double> values;
    size_t frames = 0;
};

// Filters the power spectrum, takes the log variant of the mode, then normalises. The clip must
// give at least one frame, and a positive frame_limit must not exceed the frame count, because the
// kept range is read without a check.
RefOut ref_features(const MelConfig &c, const std::vector<float> &x, int frame_limit = 0) {
    const auto power = ref_power(c, x);
    const auto fb = ref_filters(c);
    const size_t frames = power.size();
    const size_t mels = static_cast<size_t>(c.num_mels);
    std::vector<double> m(mels * frames);
    // The clamp applies to the sentence_mean and natural-log variants only; per_utterance and
    // global use the fixed limit 1e-10 whatever its value.
    const double clamp = c.log_clamp_min;
    for (size_t b = 0; b < mels; ++b) {
        for (size_t t = 0; t < frames; ++t) {
            double e = 0.0;
            for (size_t k = 0; k < power[t].size(); ++k)
                e += fb[b][k] * power[t][k];
            // The log base follows the normalisation: decibels for sentence_mean, log10 for
            // per_utterance and global, natural log for the rest. Without a clamp the natural log
            // adds 2^-24 to the energy instead of limiting it, so a silent band gives about
            // -16.6355.
            double v;
            if (c.normalize == "sentence_mean")
                v = 10.0 * std::log10(std::max(e, clamp > 0 ? clamp : 1e-10));
            else if (c.normalize == "per_utterance" || c.normalize == "global")
                v = std::log10(std::max(e, 1e-10));
            else
                v = clamp > 0 ? std::log(std::max(e, clamp)) : std::log(e + std::pow(2.0, -24));
            m[b * frames + t] = v;
        }
    }
    RefOut r;
    r.frames = frames;
    if (c.normalize == "sentence_mean") {
        // The floor is relative to the loudest value of the whole matrix, not of each band, and
        // must be applied before the means are taken, since it changes them.
        if (c.top_db > 0) {
            const double floor = *std::max_element(m.begin(), m.end()) - c.top_db;
            for (double &v : m)
                v = std::max(v, floor);
        }
        // Each band loses its own mean over all frames; the variance is left as it is.
        for (size_t b = 0; b < mels; ++b) {
            double mean = 0.0;
            for (size_t t = 0; t < frames; ++t)
                mean += m[b * frames + t] / frames;
            for (size_t t = 0; t < frames; ++t)
                m[b * frames + t] -= mean;
        }
    } else if (c.normalize == "none") {
        // Only frames from index samples / hop onward are cleared. For 4800 samples and hop 160
        // that is frame 30 of 31; with ceil_frames there are just 30 frames and nothing is
        // cleared, while 4850 samples with ceil_frames give 31 and frame 30 is cleared again.
        if (ref_centred(c))
            for (size_t b = 0; b < mels; ++b)
                for (size_t t = x.size() / c.hop_length; t < frames; ++t)
                    m[b * frames + t] = 0.0;
    } else if (c.normalize == "per_utterance" || c.normalize == "global") {
        // Without a positive limit the last frame is dropped. The maximum is then searched over
        // the kept frames only, so a loud dropped frame cannot raise the floor, and a different
        // limit can change the values of the frames that remain.
        const size_t keep = frame_limit > 0 ? static_cast<size_t>(frame_limit) : frames - 1;
        double top = -INFINITY;
        for (size_t b = 0; b < mels; ++b)
            for (size_t t = 0; t < keep; ++t)
                top = std::max(top, m[b * frames + t]);
        // Global mode takes its ceiling from the configuration, so its output does not depend on
        // the loudest frame of the clip.
        const double floor = c.normalize == "global" ? c.global_log_mel_max - 8.0 : top - 8.0;
        // The row length changes from frames to keep, so the values are packed into a new matrix
        // rather than cut off at the end.
        std::vector<double> kept;
        for (size_t b = 0; b < mels; ++b)
            for (size_t t = 0; t < keep; ++t)
                kept.push_back((std::max(m[b * frames + t], floor) + 4.0) / 4.0);
        m = kept;
        r.frames = keep;
    } else {
        // Any other name, known or not, ends here. Constant padding leaves the last frame out of
        // the mean and variance.
        const size_t stats = frames - (c.pad_mode == "constant" ? 1 : 0);
        for (size_t b = 0; b < mels; ++b) {
            double mean = 0.0, var = 0.0;
            for (size_t t = 0; t < stats; ++t)
                mean += m[b * frames + t] / stats;
            for (size_t t = 0; t < stats; ++t)
                var += std::pow(m[b * frames + t] - mean, 2);
            // The variance divides by stats - 1. A single frame would give 0 / 0, so it counts as
            // zero variance, and the 1e-5 in the divisor below then turns the value into 0 instead
            // of NaN.
            var = stats > 1 ? var / (stats - 1) : 0.0;
            for (size_t t = 0; t < stats; ++t)
                m[b * frames + t] = (m[b * frames + t] - mean) / (std::sqrt(var) + 1e-5);
            // The frame left out of the statistics is set to zero, not normalised with the others.
            for (size_t t = stats; t < frames; ++t)
                m[b * frames + t] = 0.0;
        }
    }
    r.values = m;
    return r;
}

// ---- helpers ----

MelConfig small_config(int n_fft, int win, int hop, int mels) {
    // Fields not named here keep the defaults of MelConfig, so tests that leave out padding,
    // window or normalisation depend on those defaults.
    MelConfig c;
    c.n_fft = n_fft;
    c.win_length = win;
    c.hop_length = hop;
    c.num_mels = mels;
    return c;
}

// The starting values of -1 are no valid result, so a call that reports nothing cannot pass for
// one that succeeded.
struct Result {
    int32_t status = -1;
    std::vector<float> out;
    int32_t n_mels = -1;
    int32_t n_frames = -1;
};

// Takes the front-end by const reference and builds a new Result for each call, which lets the
// concurrency test call it from several threads on one object.
Result run(const MelFrontend &fe, const std::vector<float> &x, int threads = 0, int frame_limit = 0) {
    Result r;
    r.status = fe.compute(x.data(), x.size(), r.out, r.n_mels, r.n_frames, threads, frame_limit);
    return r;
}

// Largest difference from the reference, scaled to the log unit of the mode (dB values are 10/ln 10
// larger, log10 values 1/ln 10 smaller, so one tolerance in natural-log units serves all).
double worst_error(const MelConfig &c, const Result &got, const RefOut &want) {
    // The scale is about 4.34 for decibels. For per_utterance and global it is about 0.109, since
    // log10 is followed by a division by 4.
    double scale = 1.0;
    if (c.normalize == "sentence_mean") scale = 10.0 / std::log(10.0);
    if (c.normalize == "per_utterance" || c.normalize == "global") scale = 1.0 / (4.0 * std::log(10.0));
    double worst = 0.0;
    // Runs over the reference size, so got.out must be at least as long; tests should check the
    // sizes first.
    for (size_t i = 0; i < want.values.size(); ++i)
        worst = std::max(worst, std::abs(got.out[i] - want.values[i]) / scale);
    return worst;
}

// ---- tests ----

struct FeatureCase {
    // Rows are filled by position. The fields with defaults come last, so a row that changes a
    // late one, such as ceil, must also spell out those before it.
    const char *label;
    int n_fft, win, hop, mels;
    const char *pad, *window, *normalize;
    float clamp = 0.0f, top_db = 0.0f, pre_emphasis = 0.97f;
    bool ceil = false;
    size_t samples = 3200;
};

class MelFeatures : public ::testing::TestWithParam<FeatureCase> {};

// The shape checks are ASSERTs because worst_error indexes the output by the reference size; going
// on after a mismatch could read out of bounds.
TEST_P(MelFeatures, MatchReference) {
    const FeatureCase &fc = GetParam();
    MelConfig c = small_config(fc.n_fft, fc.win, fc.hop, fc.mels);
    c.pad_mode = fc.pad;
    c.window = fc.window;
    c.normalize = fc.normalize;
    c.log_clamp_min = fc.clamp;
    c.top_db = fc.top_db;
    c.pre_emphasis = fc.pre_emphasis;
    c.ceil_frames = fc.ceil;
    const std::vector<float> x = test_audio(fc.samples);
    MelFrontend fe(c);
    const Result got = run(fe, x);
    ASSERT_EQ(got.status, 0);
    const RefOut want = ref_features(c, x);
    ASSERT_EQ(got.n_mels, c.num_mels);
    ASSERT_EQ(static_cast<size_t>(got.n_frames), want.frames);
    ASSERT_EQ(got.out.size(), want.values.size());
    // The power-of-two path transforms in double, the other path in single precision, whose rounding
    // shows most in bands of little energy.
    const bool pow2 = (c.n_fft & (c.n_fft - 1)) == 0;
    // n & (n - 1) is zero only for powers of two: 512 & 511 is 0, while 400 & 399 is 384.
    EXPECT_LT(worst_error(c, got, want), pow2 ? 2e-5 : 2e-4);
}

// Names that match no known window or normalisation are included on purpose: they pin down the
// fallbacks, which the reference follows too.
const FeatureCase k_feature_cases[] = {
    // every padding mode, both FFT paths
    {"reflect_pow2", 512, 400, 160, 40, "reflect", "hann_symmetric", "per_feature"},
    {"reflect_mixed", 400, 400, 160, 40, "reflect", "hann_symmetric", "per_feature"},
    {"constant_pow2", 512, 400, 160, 40, "constant", "hann_symmetric", "per_feature"},
    {"constant_mixed", 400, 320, 160, 40, "constant", "hann_symmetric", "per_feature"},
    {"none_pow2", 512, 400, 160, 40, "none", "hann_symmetric", "per_feature"},
    {"none_mixed", 400, 400, 160, 40, "none", "hann_symmetric", "per_feature"},
    // every window
    {"hann_periodic_pow2", 256, 200, 80, 24, "reflect", "hann_periodic", "none"},
    {"hann_periodic_mixed", 240, 200, 80, 24, "reflect", "hann_periodic", "none"},
    {"hamming_pow2", 256, 256, 100, 24, "constant", "hamming_periodic", "none"},
    {"hamming_mixed", 300, 300, 100, 24, "constant", "hamming_periodic", "none"},
    {"unknown_window_is_symmetric_hann", 256, 200, 80, 24, "reflect", "rectangular", "none"},
    // every log variant and normalisation
    {"sentence_mean_pow2", 512, 400, 160, 64, "reflect", "hann_symmetric", "sentence_mean"},
    {"sentence_mean_mixed", 400, 400, 160, 64, "reflect", "hann_symmetric", "sentence_mean"},
    {"sentence_mean_clamp_top_db", 512, 400, 160, 64, "constant", "hann_symmetric", "sentence_mean", 1e-3f, 30.0f},
    {"sentence_mean_top_db_mixed", 400, 400, 160, 64, "constant", "hann_symmetric", "sentence_mean", 0.0f, 25.0f},
    {"per_utterance_pow2", 512, 400, 160, 80, "reflect", "hann_periodic", "per_utterance"},
    {"per_utterance_mixed", 400, 400, 160, 80, "reflect", "hann_periodic", "per_utterance"},
    {"global_pow2", 512, 400, 160, 80, "reflect", "hann_periodic", "global"},
    {"global_mixed", 400, 400, 160, 80, "constant", "hann_periodic", "global"},
    {"none_reflect", 512, 400, 160, 40, "reflect", "hann_symmetric", "none"},
    {"none_clamped_mixed", 400, 400, 160, 40, "none", "hann_symmetric", "none", 1e-2f},
    {"per_feature_clamped", 512, 400, 160, 40, "constant", "hann_symmetric", "per_feature", 1e-3f},
    {"unknown_normalize_is_per_feature", 400, 400, 160, 40, "reflect", "hann_symmetric", "whatever"},
    // 128 mels at n_fft 400 leaves some filters without any bin
    {"many_mels_mixed", 400, 400, 160, 128, "reflect", "hann_symmetric", "per_feature"},
    {"many_mels_pow2", 512, 400, 160, 128, "reflect", "hann_symmetric", "none"},
    // frame-count rules, pre-emphasis off, odd lengths
    {"ceil_frames", 512, 400, 160, 40, "constant", "hann_symmetric", "none", 0, 0, 0.97f, true},
    {"ceil_frames_not_multiple", 400, 400, 160, 40, "reflect", "hann_symmetric", "per_feature", 0, 0, 0.97f, true,
     3250},
    {"no_pre_emphasis", 512, 400, 160, 40, "reflect", "hann_symmetric", "per_feature", 0, 0, 0.0f},
    {"no_pre_emphasis_mixed", 400, 400, 160, 40, "reflect", "hann_symmetric", "none", 0, 0, 0.0f},
    {"odd_fft_constant", 401, 401, 160, 40, "constant", "hann_symmetric", "none"},
    {"odd_fft_reflect", 401, 399, 160, 40, "reflect", "hann_symmetric", "per_feature"},
    {"odd_fft_reflect_ceil", 401, 399, 160, 40, "reflect", "hann_symmetric", "none", 0, 0, 0.97f, true},
    {"smallest_fft", 2, 2, 1, 1, "constant", "hann_periodic", "none", 0, 0, 0.97f, false, 64},
};

// The label becomes part of the test name, so each must be unique and use only letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, MelFeatures, ::testing::ValuesIn(k_feature_cases),
                         [](const ::testing::TestParamInfo<FeatureCase> &info) { return info.param.label; });

// An identity filter bank makes the output ln(P + 2^-24): the power spectrum itself.
TEST(MelPowerSpectrum, MatchesDirectDft) {
    for (int n_fft : {512, 400, 256, 300, 401}) {
        // One mel band per frequency bin makes the filter bank square, which is why num_mels also
        // serves as the row length below. The window is 40 samples shorter than n_fft, so its
        // placement is tested as well.
        MelConfig c = small_config(n_fft, n_fft - 40, 128, n_fft / 2 + 1);
        c.normalize = "none";
        c.pad_mode = "none";
        c.filterbank.assign(static_cast<size_t>(c.num_mels) * c.num_mels, 0.0f);
        for (int b = 0; b < c.num_mels; ++b)
            c.filterbank[static_cast<size_t>(b) * c.num_mels + b] = 1.0f;
        const std::vector<float> x = test_audio(2000, 9);
        MelFrontend fe(c);
        const Result got = run(fe, x);
        ASSERT_EQ(got.status, 0);
        const auto power = ref_power(c, x);
        ASSERT_EQ(static_cast<size_t>(got.n_frames), power.size());
        const bool pow2 = (n_fft & (n_fft - 1)) == 0;
        double worst = 0.0;
        for (size_t t = 0; t < power.size(); ++t) {
            const double peak = *std::max_element(power[t].begin(), power[t].end());
            for (size_t k = 0; k < power[t].size(); ++k) {
                // Undoes the log by taking the exponential and subtracting the guard. The output
                // is stored band by band, so bin k of frame t is at k * frames + t.
                const double p = std::exp(static_cast<double>(got.out[k * power.size() + t])) - std::pow(2.0, -24);
                // relative to the bin (float rounding of the value and its log) and to the frame's peak
                // (the rounding a single-precision transform spreads over all bins)
                const double err = std::abs(p - power[t][k]) / (1e-6 * power[t][k] + 1e-6 * peak);
                worst = std::max(worst, err);
            }
        }
        // The limits count units of 1e-6 of the bin's power plus the frame's peak, so 4.0 allows
        // an error of 4e-6 of that sum.
        EXPECT_LT(worst, pow2 ? 4.0 : 10.0) << "n_fft " << n_fft;
    }
}

// Padded modes need at least two frames: constant padding refuses 159 samples (one frame) and
// takes 160 (two). With ceil_frames the step lies between 160 and 161. "none" padding takes a
// single frame, and its count depends on the window of 400 even when n_fft is 512.
TEST(MelFrameCounts, CountsAndShortInputs) {
    struct Case {
        const char *pad;
        bool ceil;
        int n_fft, win;
        size_t samples;
        int32_t frames; // -1: failure
    };
    const Case cases[] = {
        {"reflect", false, 400, 400, 16000, 101},  {"reflect", true, 400, 400, 16000, 100},
        {"constant", false, 512, 400, 16000, 101}, {"constant", true, 512, 400, 16001, 101},
        {"reflect", false, 400, 400, 160, -1}, // 2 frames, but reflection needs 201 samples
        {"constant", false, 400, 400, 160, 2},     {"constant", true, 400, 400, 160, -1},
        {"constant", false, 400, 400, 159, -1},    {"constant", true, 400, 400, 161, 2},
        {"none", false, 400, 400, 16000, 98},      {"none", false, 512, 400, 16000, 98},
        {"none", false, 400, 400, 399, -1},        {"none", false, 400, 400, 400, 1},
        {"reflect", false, 400, 400, 200, -1},     {"reflect", false, 400, 400, 201, 2},
        {"constant", false, 400, 400, 200, 2},     {"none", true, 400, 400, 560, 2},
    };
    for (const Case &k : cases) {
        MelConfig c = small_config(k.n_fft, k.win, 160, 8);
        c.pad_mode = k.pad;
        c.ceil_frames = k.ceil;
        c.normalize = "none";
        MelFrontend fe(c);
        const std::vector<float> x = test_audio(k.samples);
        // The outputs start with recognisable values, so the failure branch can show that a
        // refused call wrote to none of them.
        Result r;
        r.out = {5.0f};
        r.n_mels = 77;
        r.n_frames = 78;
        r.status = fe.compute(x.data(), x.size(), r.out, r.n_mels, r.n_frames, 0, 0);
        const std::string label = std::string(k.pad) + (k.ceil ? "+ceil " : " ") + std::to_string(k.samples);
        if (k.frames < 0) {
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_EQ(r.out, std::vector<float>{5.0f}) << label;
            EXPECT_EQ(r.n_mels, 77) << label;
            EXPECT_EQ(r.n_frames, 78) << label;
        } else {
            EXPECT_EQ(r.status, 0) << label;
            EXPECT_EQ(r.n_frames, k.frames) << label;
            EXPECT_EQ(r.n_mels, 8) << label;
            EXPECT_EQ(r.out.size(), 8u * static_cast<size_t>(k.frames)) << label;
        }
    }
}

TEST(MelFrameCounts, MinSamplesIsTheShortestInputComputeTakes) {
    struct Case {
        const char *pad;
        bool ceil;
        const char *normalize;
        size_t min;
    };
    // Reflection needs n_fft / 2 + 1 = 201 samples, which already give two frames. Constant
    // padding needs only the second frame, at 160 samples or 161 with ceil_frames. With "none"
    // padding one window of 400 is enough, except where the last frame is dropped: per_utterance
    // and global then need 400 + 160 = 560.
    const Case cases[] = {
        {"reflect", false, "none", 201},        {"reflect", true, "none", 201},
        {"constant", false, "none", 160},       {"constant", true, "none", 161},
        {"none", false, "none", 400},           {"none", false, "per_utterance", 560},
        {"none", false, "global", 560},         {"constant", false, "per_utterance", 160},
        {"reflect", false, "per_feature", 201},
    };
    for (const Case &k : cases) {
        MelConfig c = small_config(400, 400, 160, 8);
        c.pad_mode = k.pad;
        c.ceil_frames = k.ceil;
        c.normalize = k.normalize;
        MelFrontend fe(c);
        const std::string label = std::string(k.pad) + (k.ceil ? "+ceil " : " ") + k.normalize;
        EXPECT_EQ(fe.min_samples(), k.min) << label;
        EXPECT_EQ(run(fe, test_audio(k.min)).status, 0) << label;
        // One sample fewer must fail; otherwise min_samples could be too high and still pass the
        // check above.
        EXPECT_EQ(run(fe, test_audio(k.min - 1)).status, 1) << label;
    }
    // A hop of zero must not break construction or min_samples, which reports 0 for a
    // configuration that cannot run.
    MelConfig unrunnable = small_config(400, 400, 160, 8);
    unrunnable.hop_length = 0;
    EXPECT_EQ(MelFrontend(unrunnable).min_samples(), 0u);
}

// The sample count is large enough for a real clip, so the null pointer is the reason for the
// refusal.
TEST(MelCompute, NullSamplesLeaveTheOutputsAlone) {
    MelFrontend fe(MelConfig{});
    std::vector<float> out = {1.0f, 2.0f};
    int32_t mels = 3, frames = 4;
    EXPECT_EQ(fe.compute(nullptr, 16000, out, mels, frames, 0, 0), 1);
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(mels, 3);
    EXPECT_EQ(frames, 4);
}

TEST(MelCompute, ConfigurationsItCannotRunAreRefused) {
    // Six copies of one configuration, each then spoiled in a single respect, so an accepted entry
    // shows which check did not fire. Construction has to succeed; the refusal comes from compute.
    std::vector<MelConfig> bad(6, small_config(400, 400, 160, 8));
    bad[0].hop_length = 0;
    bad[1].n_fft = 1;
    bad[2].win_length = 401;
    bad[3].win_length = 0;
    bad[4].num_mels = 0;
    // n_fft 400 has 201 bins, so 8 rows need 8 * 201 weights.
    bad[5].filterbank.assign(8 * 200, 0.1f); // one column short per row
    const std::vector<float> x = test_audio(4000);
    for (size_t i = 0; i < bad.size(); ++i) {
        MelFrontend fe(bad[i]);
        EXPECT_EQ(run(fe, x).status, 1) << i;
    }
}

TEST(MelFrameLimit, PerUtteranceAndGlobalKeepTheLimit) {
    for (const char *mode : {"per_utterance", "global"}) {
        MelConfig c = small_config(400, 400, 160, 16);
        c.normalize = mode;
        c.window = "hann_periodic";
        MelFrontend fe(c);
        const std::vector<float> x = test_audio(16000);
        struct Case {
            int limit;
            int32_t frames; // -1: failure
        };
        // The clip has 101 frames. Zero and negative limits mean the default of dropping the last
        // one, 101 keeps them all, and 102 asks for more than exist and must fail rather than be
        // filled up or cut.
        for (const Case &k : {Case{0, 100}, Case{-5, 100}, Case{101, 101}, Case{102, -1}, Case{1, 1}, Case{37, 37}}) {
            const Result r = run(fe, x, 0, k.limit);
            if (k.frames < 0) {
                EXPECT_EQ(r.status, 1) << mode << " " << k.limit;
                continue;
            }
            ASSERT_EQ(r.status, 0) << mode << " " << k.limit;
            EXPECT_EQ(r.n_frames, k.frames);
            // The reference gets the same limit instead of being cut afterwards, because the limit
            // also decides which frames set the per-utterance maximum.
            const RefOut want = ref_features(c, x, k.limit);
            ASSERT_EQ(r.out.size(), want.values.size());
            EXPECT_LT(worst_error(c, r, want), 2e-4) << mode << " " << k.limit;
        }
    }
}

// 480000 samples at hop 160 give 3001 frames, and the default drops the last one to leave 3000.
TEST(MelFrameLimit, ThirtySecondsAtWhisperSettings) {
    MelConfig c = small_config(400, 400, 160, 80);
    c.normalize = "per_utterance";
    c.window = "hann_periodic";
    c.pre_emphasis = 0.0f;
    MelFrontend fe(c);
    const std::vector<float> x = test_audio(480000);
    const Result r = run(fe, x);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.n_frames, 3000);
    ASSERT_EQ(r.out.size(), 80u * 3000u);
    const float top = *std::max_element(r.out.begin(), r.out.end());
    const float bottom = *std::min_element(r.out.begin(), r.out.end());
    // (max(v, m - 8) + 4) / 4 lies in [(m - 4)/4, (m + 4)/4]: a span of exactly 2 at most.
    EXPECT_LE(top - bottom, 2.0f + 1e-6f);
    // A lower bound on the span, so that flat output, which would meet the upper bound, fails.
    EXPECT_GT(top - bottom, 1.0f);
    // An explicit limit brings back the frame that the default drops; one more than that is
    // refused.
    EXPECT_EQ(run(fe, x, 0, 3001).n_frames, 3001);
    EXPECT_EQ(run(fe, x, 0, 3002).status, 1);
}

TEST(MelNormalize, PerFeatureConstantPaddingZeroesTheLastFrame) {
    MelConfig c = small_config(512, 400, 160, 20);
    c.pad_mode = "constant";
    MelFrontend fe(c);
    const Result r = run(fe, test_audio(8000));
    ASSERT_EQ(r.status, 0);
    // 8000 / 160 + 1 = 51 frames, of which 50 enter the statistics.
    const size_t frames = static_cast<size_t>(r.n_frames);
    ASSERT_EQ(frames, 51u);
    for (size_t b = 0; b < 20; ++b) {
        const float *row = r.out.data() + b * frames;
        EXPECT_EQ(row[frames - 1], 0.0f);
        double mean = 0.0, var = 0.0;
        for (size_t t = 0; t + 1 < frames; ++t)
            mean += row[t];
        mean /= frames - 1;
        for (size_t t = 0; t + 1 < frames; ++t)
            var += (row[t] - mean) * (row[t] - mean);
        EXPECT_NEAR(mean, 0.0, 1e-5);
        // The divisor is the 50 counted frames minus one, hence frames - 2 = 49. The deviation
        // falls slightly short of 1 because normalisation adds 1e-5 to its divisor.
        EXPECT_NEAR(std::sqrt(var / (frames - 2)), 1.0, 1e-3);
    }
}

TEST(MelNormalize, PerFeatureWithOneStatisticsFrameGivesZerosNotNaN) {
    // "none" padding with exactly one window; "constant" padding with two frames, one of them excluded.
    MelConfig none_pad = small_config(400, 400, 160, 12);
    none_pad.pad_mode = "none";
    MelConfig constant_pad = small_config(400, 400, 160, 12);
    constant_pad.pad_mode = "constant";
    // 400 samples fill exactly one window. With constant padding 200 samples give 200 / 160 + 1 =
    // 2 frames, and leaving out the last again leaves one for the statistics.
    for (const auto &[c, samples] :
         {std::make_pair(none_pad, size_t{400}), std::make_pair(constant_pad, size_t{200})}) {
        MelFrontend fe(c);
        const Result r = run(fe, test_audio(samples));
        ASSERT_EQ(r.status, 0) << c.pad_mode;
        for (float v : r.out)
            EXPECT_EQ(v, 0.0f) << c.pad_mode;
    }
}

TEST(MelNormalize, NoneZeroesOnlyFramesPastTheClip) {
    struct Case {
        const char *pad;
        bool ceil;
        size_t samples;
        size_t zeroed;
    };
    // 4800 and 4850 samples both give 30 whole hops, so a cleared frame can only be index 30. The
    // cases differ in whether the frame count reaches that index, and "none" padding clears
    // nothing.
    for (const Case &k :
         {Case{"reflect", false, 4800, 1}, Case{"constant", false, 4800, 1}, Case{"reflect", true, 4800, 0},
          Case{"constant", false, 4850, 1}, Case{"constant", true, 4850, 1}, Case{"none", false, 4800, 0}}) {
        MelConfig c = small_config(512, 400, 160, 10);
        c.pad_mode = k.pad;
        c.ceil_frames = k.ceil;
        c.normalize = "none";
        MelFrontend fe(c);
        const Result r = run(fe, test_audio(k.samples));
        ASSERT_EQ(r.status, 0);
        const size_t frames = static_cast<size_t>(r.n_frames);
        size_t zero_frames = 0;
        for (size_t t = 0; t < frames; ++t) {
            bool all_zero = true;
            for (size_t b = 0; b < 10; ++b)
                all_zero = all_zero && r.out[b * frames + t] == 0.0f;
            // Adds 1 for a frame whose ten bands are all exactly zero; a single zero band does not
            // count.
            zero_frames += all_zero;
            if (all_zero) {
                EXPECT_EQ(t, k.samples / 160) << k.pad;
            }
        }
        EXPECT_EQ(zero_frames, k.zeroed) << k.pad << (k.ceil ? " ceil" : "");
    }
}

TEST(MelLog, EmptyFilterRowHoldsTheGuardValue) {
    // n_fft 256 gives 129 bins, the row length used in the filter indices below.
    MelConfig c = small_config(256, 256, 128, 3);
    c.pad_mode = "none";
    c.normalize = "none";
    c.filterbank.assign(3 * 129, 0.0f);
    c.filterbank[10] = 1.0f;           // row 0: one bin
    c.filterbank[2 * 129 + 50] = 0.5f; // row 2: one bin; row 1 stays empty
    for (float clamp : {0.0f, 1e-5f}) {
        c.log_clamp_min = clamp;
        MelFrontend fe(c);
        // The start is rounded down to a multiple of 4, so a weight at bin 10 gives start 8, and
        // the end is exclusive, so 11. An empty row has both at 0.
        EXPECT_EQ(fe.band_start()[0], 8);
        EXPECT_EQ(fe.band_end()[0], 11);
        EXPECT_EQ(fe.band_start()[1], 0);
        EXPECT_EQ(fe.band_end()[1], 0);
        const Result r = run(fe, test_audio(1024));
        ASSERT_EQ(r.status, 0);
        const size_t frames = static_cast<size_t>(r.n_frames);
        // With no energy only the guard is left: the log of the clamp, or ln(2^-24) = -16.635532
        // without one. Row 1 starts at index frames in the output.
        const float expected = clamp > 0 ? std::log(1e-5f) : -16.635532f;
        for (size_t t = 0; t < frames; ++t)
            EXPECT_FLOAT_EQ(r.out[frames + t], expected);
    }
}

TEST(MelWindow, GivenWindowPlacement) {
    MelConfig c = small_config(512, 400, 160, 8);
    c.window_coeffs.assign(400, 0.0f);
    // Rising values make each position distinct, so a shift by even one sample shows up; a flat
    // window would reveal it only at the ends.
    for (size_t i = 0; i < 400; ++i)
        c.window_coeffs[i] = static_cast<float>(i + 1);
    for (const char *pad : {"none", "constant", "reflect"}) {
        c.pad_mode = pad;
        MelFrontend fe(c);
        // Centring 400 coefficients in 512 gives (512 - 400) / 2 = 56; with "none" padding they
        // start at 0.
        const size_t offset = std::string(pad) == "none" ? 0 : 56;
        const auto &w = fe.analysis_window();
        ASSERT_EQ(w.size(), 512u);
        for (size_t j = 0; j < 512; ++j) {
            const double expected = (j >= offset && j < offset + 400) ? static_cast<double>(j - offset + 1) : 0.0;
            EXPECT_EQ(w[j], expected) << pad << " " << j;
        }
        const std::vector<float> x = test_audio(3200);
        const Result r = run(fe, x);
        ASSERT_EQ(r.status, 0);
        EXPECT_LT(worst_error(c, r, ref_features(c, x)), 2e-4) << pad;
    }
    // A shorter given window fills only its own values.
    c.window_coeffs.resize(100);
    c.pad_mode = "none";
    MelFrontend short_fe(c);
    // Index 99 holds the last given value, 100, and index 100 the first zero after it.
    EXPECT_EQ(short_fe.analysis_window()[99], 100.0);
    EXPECT_EQ(short_fe.analysis_window()[100], 0.0);
}

TEST(MelThreads, ThreadCountsGiveIdenticalResults) {
    for (int n_fft : {512, 400}) {
        MelConfig c = small_config(n_fft, 400, 160, 40);
        MelFrontend fe(c);
        // A short clip stays on one thread; ten seconds (1001 frames) spread over three.
        for (size_t samples : {4000u, 160000u}) {
            const std::vector<float> x = test_audio(samples);
            const Result one = run(fe, x, 1);
            ASSERT_EQ(one.status, 0);
            // The count of 1000 exceeds the 26 frames of the short clip, so some threads could
            // have no frame to work on. The comparison is exact, with no tolerance: how frames are
            // split must not change a single bit.
            for (int threads : {0, 3, 1000}) {
                const Result r = run(fe, x, threads);
                ASSERT_EQ(r.status, 0);
                EXPECT_EQ(r.out, one.out) << n_fft << " " << threads << " " << samples;
            }
        }
    }
}

TEST(MelThreads, ConcurrentCallsOnOneObject) {
    for (int n_fft : {512, 400}) {
        MelFrontend fe(small_config(n_fft, 400, 160, 40));
        const std::vector<float> x = test_audio(6400, 4);
        const Result expected = run(fe, x, 1);
        // Sized before the threads start, so each one writes to its own element and the vector
        // never reallocates under them.
        std::vector<Result> results(6);
        std::vector<std::thread> threads;
        // The index is captured by value because the loop changes it while threads are running.
        // Each call also asks for two threads of its own, so work from several calls overlaps on
        // the same object.
        for (size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] { results[i] = run(fe, x, 2); });
        for (auto &t : threads)
            t.join();
        for (const Result &r : results)
            EXPECT_EQ(r.out, expected.out);
    }
}

TEST(MelDropPadding, KeepsTheFirstFramesOfEveryRow) {
    MelFrontend fe(small_config(400, 400, 160, 3));
    std::vector<float> mel(3 * 101);
    for (size_t i = 0; i < mel.size(); ++i)
        mel[i] = static_cast<float>(i);
    // 16000 samples at hop 160 make 100 real frames, so one of the 101 is dropped. Every row after
    // the first must move: row 2 goes from index 202 to 200, and cutting off the end alone would
    // mix up the bands.
    EXPECT_EQ(fe.drop_nemo_padding_frame(mel, 101, 16000), 100);
    ASSERT_EQ(mel.size(), 300u);
    for (size_t b = 0; b < 3; ++b)
        for (size_t t = 0; t < 100; ++t)
            EXPECT_EQ(mel[b * 100 + t], static_cast<float>(b * 101 + t));

    std::vector<float> same(3 * 50, 1.0f);
    EXPECT_EQ(fe.drop_nemo_padding_frame(same, 50, 16000), 50); // already short enough
    EXPECT_EQ(same.size(), 150u);
    std::vector<float> too_small(10, 1.0f);
    // The size does not match the stated frame count, so the call returns that count and leaves
    // the vector as it is.
    EXPECT_EQ(fe.drop_nemo_padding_frame(too_small, 101, 16000), 101); // not a 3 x 101 matrix: untouched
    EXPECT_EQ(too_small.size(), 10u);
}

TEST(MelFilters, ComputedBankMatchesTheSlaneyFormulas) {
    for (int n_fft : {400, 512}) {
        MelConfig c = small_config(n_fft, 400, 160, 80);
        c.f_min = 20.0f;
        c.f_max = 7600.0f;
        MelFrontend fe(c);
        const auto want = ref_filters(c);
        const auto &got = fe.filterbank();
        const size_t bins = static_cast<size_t>(fe.n_bins());
        ASSERT_EQ(got.size(), 80 * bins);
        for (size_t b = 0; b < 80; ++b) {
            for (size_t k = 0; k < bins; ++k) {
                // The tolerance is 1e-6 absolute for weights up to 1e-3 and one part in a thousand
                // above that, for example 2e-5 for a weight of 0.02.
                EXPECT_NEAR(got[b * bins + k], want[b][k], 1e-6 * std::max(1.0, want[b][k] * 1e3)) << b << "," << k;
            }
            // band limits cover every non-zero weight
            for (size_t k = 0; k < bins; ++k) {
                // Zero weights inside the limits are allowed, since the start is rounded down and
                // can include bins before the first real weight. Only a non-zero weight outside
                // them would be lost from the sum.
                if (got[b * bins + k] == 0.0f) continue;
                EXPECT_GE(static_cast<int>(k), fe.band_start()[b]);
                EXPECT_LT(static_cast<int>(k), fe.band_end()[b]);
            }
            EXPECT_EQ(fe.band_start()[b] % 4, 0);
        }
    }
}

} // namespace
