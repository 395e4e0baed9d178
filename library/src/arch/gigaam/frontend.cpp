/*
 * Turns PCM samples into log-mel features: windowed frames go through an FFT into a power matrix
 * with one row per frame, and a single product with the filterbank then gives bands by frames,
 * which are clamped and logged. Either init must run before compute, because it sizes the window
 * and filterbank and builds the cosine and sine tables the transforms read. The workers of compute
 * share one power matrix but write different rows of it, so they take no lock.
 */
#include "arch/gigaam/frontend.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/gigaam/catalog.h"
#include "arch/gigaam/hparams.h"
#include "common/audio/fft.h"
#include "ggml-backend.h"
#include "platform/blas.h"
#include "threads.h"

namespace velora {
namespace gigaam {
namespace {

// Copies at most out.size() floats, so the caller sizes the vector first. A tensor that is
// missing, not F32 or without a buffer leaves the vector as it was, which is how init ends up with
// zeros.
void read_back(const ggml_tensor *t, std::vector<float> &out) {
    if (t == nullptr || t->type != GGML_TYPE_F32 || t->buffer == nullptr) return;
    const size_t n = std::min(out.size(), static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
}

// The power spectrum of blocks of eight frames w, w + W, ... (frames 8 w .. 8 w + 7 first) into rows
// of `power`, eight frames through one transform of eight lanes (an even n_fft).
void power_frames_lanes(const GigaamMelFrontend &fe, const float *cos_t, const float *sin_t, const float *samples,
                        int n_frames, int worker, int workers, std::vector<float> &power) {
    const int n_fft = fe.n_fft;
    std::vector<FloatLanes> frame(static_cast<size_t>(n_fft));
    std::vector<FloatLanes> spectrum(mixed_radix_fft_lanes_output_size(n_fft));
    std::vector<FloatLanes> scratch(mixed_radix_fft_lanes_scratch_size(n_fft));
    // Rounds up so that a partial block is kept: 20 frames in lanes of eight give (20 + 7) / 8 = 3
    // blocks, the last one holding frames 16 to 19 with lanes = 4.
    const int blocks = (n_frames + k_fft_lanes - 1) / k_fft_lanes;
    for (int blk = worker; blk < blocks; blk += workers) {
        const int t0 = blk * k_fft_lanes, lanes = std::min(k_fft_lanes, n_frames - t0);
        // Clearing the whole frame zero-pads the points from win_length to n_fft and also empties
        // the lanes that a short last block does not fill.
        for (auto &v : frame)
            v = FloatLanes{};
        for (int l = 0; l < lanes; ++l) {
            // The offset is formed in 64 bits because frame index times hop can pass the int range
            // on a long recording.
            const float *src = samples + static_cast<int64_t>(t0 + l) * fe.hop_length;
            for (int j = 0; j < fe.win_length; ++j)
                frame[static_cast<size_t>(j)][l] = src[j] * fe.window[static_cast<size_t>(j)];
        }
        mixed_radix_fft_f32_lanes(frame.data(), n_fft, cos_t, sin_t, n_fft, spectrum.data(), scratch.data());
        for (int l = 0; l < lanes; ++l) {
            float *row = power.data() + static_cast<size_t>(t0 + l) * static_cast<size_t>(fe.n_bins);
            for (int k = 0; k < fe.n_bins; ++k) {
                const float re = spectrum[2 * static_cast<size_t>(k)][l],
                            im = spectrum[2 * static_cast<size_t>(k) + 1][l];
                // The spectrum stores real and imaginary parts alternately, so bin k sits at 2k
                // and 2k + 1. The scalar path uses the same fused expression.
                row[k] = std::fma(re, re, im * im);
            }
        }
    }
}

// The power spectrum of frames w, w + W, ... into rows of `power`.
void power_frames(const GigaamMelFrontend &fe, const float *cos_t, const float *sin_t, const float *samples,
                  int n_frames, int worker, int workers, std::vector<float> &power) {
    const int n_fft = fe.n_fft;
    std::vector<float> frame(static_cast<size_t>(n_fft));
    std::vector<float> scratch(mixed_radix_fft_scratch_size(n_fft));
    std::vector<float> spectrum(mixed_radix_fft_output_size(n_fft));
    // Frames are dealt out in turn: worker 1 of 3 takes frames 1, 4, 7 and so on, so no two
    // workers write the same row of power.
    for (int t = worker; t < n_frames; t += workers) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        const float *src = samples + static_cast<int64_t>(t) * fe.hop_length;
        for (int j = 0; j < fe.win_length; ++j)
            frame[static_cast<size_t>(j)] = src[j] * fe.window[static_cast<size_t>(j)];
        mixed_radix_fft_f32(frame.data(), n_fft, cos_t, sin_t, n_fft, spectrum.data(), scratch.data());
        float *row = power.data() + static_cast<size_t>(t) * static_cast<size_t>(fe.n_bins);
        for (int k = 0; k < fe.n_bins; ++k) {
            const float re = spectrum[2 * static_cast<size_t>(k)], im = spectrum[2 * static_cast<size_t>(k) + 1];
            row[k] = std::fma(re, re, im * im);
        }
    }
}

} // namespace

void GigaamMelFrontend::init(const GigaamHParams &hp, const GigaamWeights &w) {
    // The empty vectors are resized to zeros here, and only then can read_back fill them, since it
    // copies no more than the size it finds.
    init(hp.frontend.num_mels, hp.frontend.n_fft, hp.frontend.win_length, hp.frontend.hop_length, {}, {});
    read_back(w.window, window);
    read_back(w.mel_filterbank, filterbank);
}

void GigaamMelFrontend::init(int mels, int fft, int win, int hop, std::vector<float> win_values,
                             std::vector<float> bands) {
    n_mels = mels;
    n_fft = fft;
    win_length = win;
    hop_length = hop;
    // The spectrum of real input mirrors itself past the middle, so n_fft / 2 + 1 bins hold all of
    // it: 320 points give 161 bins.
    n_bins = n_fft / 2 + 1;
    window = std::move(win_values);
    filterbank = std::move(bands);
    // Pads or cuts the given values to the geometry, because the frame loops and the mel product
    // index by win_length, n_mels and n_bins without looking at the vector sizes. The clamp to
    // zero keeps a negative size from turning into a huge size_t.
    window.resize(static_cast<size_t>(std::max(win_length, 0)), 0.0f);
    filterbank.resize(static_cast<size_t>(std::max(n_mels, 0)) * static_cast<size_t>(std::max(n_bins, 0)), 0.0f);
    make_twiddles();
}

void GigaamMelFrontend::make_twiddles() {
    cos_table_.assign(static_cast<size_t>(std::max(n_fft, 0)), 0.0f);
    sin_table_.assign(cos_table_.size(), 0.0f);
    for (int i = 0; i < n_fft; ++i) {
        // One full turn in n_fft steps, computed in double and rounded to float only when stored,
        // so the error does not grow with i.
        const double angle = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n_fft);
        cos_table_[static_cast<size_t>(i)] = static_cast<float>(std::cos(angle));
        sin_table_[static_cast<size_t>(i)] = static_cast<float>(std::sin(angle));
    }
}

velora_status GigaamMelFrontend::compute(const float *samples, int64_t n, std::vector<float> &out, int &n_frames,
                                         int n_threads) const {
    // A window longer than n_fft would write past the frame buffer, and with fewer than win_length
    // samples there is no whole frame to read.
    if (samples == nullptr || n_fft < 1 || win_length < 1 || win_length > n_fft || n < win_length)
        return VELORA_ERR_INVALID_ARGUMENT;
    // Counts whole windows only: 16000 samples with a window of 400 and a hop of 160 give 1 +
    // 15600 / 160 = 98 frames, and the last 80 samples go unused. A hop of zero or less gives a
    // single frame.
    const int64_t frames = hop_length > 0 ? 1 + (n - win_length) / hop_length : 1;
    if (frames < 1 || frames > std::numeric_limits<int>::max()) return VELORA_ERR_INVALID_ARGUMENT;
    n_frames = static_cast<int>(frames);
    out.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(n_frames), 0.0f);
    std::vector<float> power(static_cast<size_t>(n_frames) * static_cast<size_t>(n_bins), 0.0f);
    const int request = n_threads < 1 ? default_n_threads(8) : n_threads;
    const bool lanes = n_fft % 2 == 0;
    // A worker for at least k_frames_per_worker frames: a thread costs more than a short clip's spectra.
    constexpr int k_frames_per_worker = 512;
    // With 2000 frames at most 3 workers run; below 1024 frames the division gives 0 or 1 and the
    // work stays on the calling thread.
    const int workers = std::max(1, std::min(request, n_frames / k_frames_per_worker));
    const float *cos_t = cos_table_.data(), *sin_t = sin_table_.data();
    auto spectra = [&](int w) {
        if (lanes)
            power_frames_lanes(*this, cos_t, sin_t, samples, n_frames, w, workers, power);
        else
            power_frames(*this, cos_t, sin_t, samples, n_frames, w, workers, power);
    };
    if (workers < 2)
        spectra(0);
    else
        run_on_threads(workers, spectra);
    // Each output value is the dot product of a filterbank row and a power row over the n_bins
    // bins. The output stride of n_frames makes the result band-major.
    platform::sgemm_a_bt(n_mels, n_frames, n_bins, filterbank.data(), n_bins, power.data(), n_bins, out.data(),
                         n_frames);
    // The floor keeps the logarithm of a silent band finite: 0 becomes 1e-9, whose natural log is
    // about -20.7.
    for (float &v : out)
        v = std::log(std::min(std::max(v, 1e-9f), 1e9f));
    return VELORA_OK;
}

} // namespace gigaam
} // namespace velora
