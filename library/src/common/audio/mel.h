// Log-mel front-end: framing with optional centre padding, pre-emphasis, window, power spectrum,
// mel projection, a log and a normalisation, all chosen by a MelConfig.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velora.h"

namespace velora {

struct MelConfig {
    int32_t sample_rate = 16000; // places the computed filters only
    int32_t num_mels = 128;
    int32_t n_fft = 512;        // samples read per frame, at least 2
    int32_t win_length = 400;   // 1 .. n_fft
    int32_t hop_length = 160;   // at least 1
    float pre_emphasis = 0.97f; // 0: off
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";      // "none", "constant", anything else: reflect
    std::string window = "hann_symmetric"; // "hann_periodic", "hamming_periodic", else symmetric Hann
    std::string normalize = "per_feature"; // "sentence_mean", "per_utterance", "global", "none", else per feature
    float global_log_mel_max = 1.5f;
    std::vector<float> filterbank;    // num_mels rows of n_fft/2+1; empty: the computed Slaney bank
    float log_clamp_min = 0.0f;       // 0 or less: the log variant's own guard
    float top_db = 0.0f;              // "sentence_mean" floor in dB; 0 or less: none
    std::vector<float> window_coeffs; // win_length values; empty: computed from `window`
    bool ceil_frames = false;         // padded modes: ceil(n/hop) frames instead of n/hop + 1
};

// Built once per model and immutable; compute() may run on many threads at once.
class MelFrontend {
  public:
    explicit MelFrontend(const MelConfig &config);

    // Log-mel matrix of num_mels rows by frames columns (value (m, t) at m * frames + t). Returns 0,
    // or 1 (nothing written) for NULL samples, too short an input, a frame limit outside 1 .. frames
    // in the "per_utterance" and "global" modes, or a configuration the front-end cannot run.
    // n_threads <= 0: default; frame_limit <= 0: default (frames - 1).
    int32_t compute(const float *samples, size_t n_samples, std::vector<float> &out, int32_t &out_n_mels,
                    int32_t &out_n_frames, int32_t n_threads = 0, int32_t frame_limit = 0) const;

    // The fewest samples compute() takes with the default frame limit, so that a family can tell a
    // clip too short for its front end from other refusals (0 for a configuration that cannot run).
    size_t min_samples() const;
    // A non-zero compute() result as the status a run reports: VELORA_ERR_AUDIO_TOO_SHORT for fewer
    // than min_samples() samples, else the result itself.
    velora_status run_status(int32_t compute_status, size_t n_samples) const;

    // Keeps n_samples / hop_length frames of every row when that is fewer than n_frames, compacting
    // the rows in place; returns the new frame count.
    int32_t drop_nemo_padding_frame(std::vector<float> &mel, int32_t n_frames, size_t n_samples) const;

    const MelConfig &config() const { return config_; }
    int32_t n_bins() const { return n_bins_; }
    // n_fft values: the window at its offset inside the frame, zeros elsewhere.
    const std::vector<double> &analysis_window() const { return analysis_window_; }
    // Row-major, row stride n_bins().
    const std::vector<float> &filterbank() const { return filterbank_; }
    // Per filter row: first non-zero weight rounded down to a multiple of 4, and last non-zero + 1.
    const std::vector<int32_t> &band_start() const { return band_start_; }
    const std::vector<int32_t> &band_end() const { return band_end_; }

    enum class Pad { none, constant, reflect };
    enum class Norm { sentence_mean, per_utterance, global, none, per_feature };

  private:
    template <typename Sample> std::vector<Sample> padded_signal(const float *samples, size_t n, size_t frames) const;
    void power_frames_pow2(const std::vector<double> &signal, size_t frames, int n_threads,
                           std::vector<float> &power) const;
    void mel_frames_mixed(const std::vector<float> &signal, size_t frames, int n_threads,
                          std::vector<float> &mel) const;
    // The same for an even n_fft, eight consecutive frames at a time through one SIMD transform.
    void mel_frames_lanes(const std::vector<float> &signal, size_t frames, int n_threads,
                          std::vector<float> &mel) const;
    float log_value(double m) const;
    // log_value of n values, n a multiple of eight (vectorised; the scalar form for values it cannot
    // take).
    void log_values(const double *m, float *out, size_t n) const;

    MelConfig config_;
    int32_t n_bins_ = 0;
    std::vector<double> analysis_window_;
    std::vector<float> filterbank_;
    std::vector<int32_t> band_start_;
    std::vector<int32_t> band_end_;
    std::vector<float> twiddle_cos_;
    std::vector<float> twiddle_sin_;
    Pad pad_ = Pad::reflect;
    Norm norm_ = Norm::per_feature;
    bool pow2_ = false;
    bool runnable_ = false; // the geometry and the filter size are usable
};

} // namespace velora
