// Kaldi-style log filter-bank features with low-frame-rate stacking and optional CMVN: frames
// without padding, DC removal, pre-emphasis 0.97, Hamming window, power-of-two FFT, triangles linear
// on the HTK mel scale from 20 Hz to half the sample rate (as Kaldi makes them) and a natural log with
// a floor.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora {

struct KaldiFbankParams {
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t frame_length = 0;     // samples per frame, at least 1
    int32_t frame_shift = 0;      // at least 1
    int32_t lfr_m = 0;            // frames stacked into one output frame
    int32_t lfr_n = 0;            // step in frames between output frames, at least 1
    int32_t out_dim = 0;          // values per output frame: lfr_m * num_mels
    bool upscale_samples = false; // samples times 32768 (16-bit scale)
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift; // out_dim values, added per column
    std::vector<float> cmvn_scale; // out_dim values, multiplied per column after the shift
};

// Built once per model and immutable; compute() may run on many threads at once.
class KaldiFbankFrontend {
  public:
    explicit KaldiFbankFrontend(KaldiFbankParams params);

    // Why the front end could not run these parameters (a division by zero, a row written past its
    // end, CMVN without out_dim values of shift and scale), or NULL when it can.
    static const char *refusal(const KaldiFbankParams &params);

    // Stacked features, rows = output frames of out_dim values, row-major; returns the row count.
    // NULL samples, fewer samples than frame_length, or parameters refusal() names give an empty
    // output and 0. The frames are shared out among up to n_threads threads (below 1: the default
    // count); the values are the same on any count.
    int compute(const float *samples, size_t n_samples, std::vector<float> &out, int n_threads = 1) const;

    const KaldiFbankParams &params() const { return params_; }
    int32_t fft_size() const { return fft_size_; }
    // num_mels rows of fft_size/2 + 1 weights.
    const std::vector<float> &mel_banks() const { return mel_banks_; }
    const std::vector<float> &hamming_window() const { return hamming_window_; }

  private:
    // Log filter-bank values of frames [begin, end) into features (num_mels per frame).
    void log_mel_frames(const float *samples, size_t begin, size_t end, float *features) const;

    KaldiFbankParams params_;
    int32_t fft_size_ = 1;
    std::vector<float> mel_banks_;
    // Per mel band, the bins [first, last) outside which its weights are zero.
    std::vector<int32_t> band_first_, band_last_;
    std::vector<float> hamming_window_;
    std::vector<std::complex<double>> twiddles_;
};

} // namespace velora
