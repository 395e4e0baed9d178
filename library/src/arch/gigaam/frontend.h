// The gigaam log-mel front end: frames straight from the samples (no padding, pre-emphasis or
// dither), the model's window and mel bands, the power spectrum, one mel product, a clamped natural log.
#pragma once

#include <cstdint>
#include <vector>

#include "velora.h"

namespace velora {
namespace gigaam {

struct GigaamHParams;
struct GigaamWeights;

class GigaamMelFrontend {
  public:
    // Geometry from the hyper-parameters; window and bands read back from the weights that hold them
    // (zeros otherwise).
    void init(const GigaamHParams &hp, const GigaamWeights &w);
    // The same geometry with the window and bands given (win_length and n_mels x n_bins values).
    void init(int n_mels, int n_fft, int win_length, int hop_length, std::vector<float> window,
              std::vector<float> filterbank);

    // n_mels x n_frames values into `out`, band-major (band m at frame t at m x n_frames + t).
    // VELORA_ERR_INVALID_ARGUMENT for NULL samples or fewer than win_length of them. A thread count
    // below 1 means default_n_threads(8); the result does not depend on it.
    velora_status compute(const float *samples, int64_t n, std::vector<float> &out, int &n_frames, int n_threads) const;

    int n_bins = 0;
    int n_mels = 0;
    int n_fft = 0;
    int win_length = 0;
    int hop_length = 0;
    std::vector<float> window;
    std::vector<float> filterbank; // n_mels rows of n_bins

  private:
    void make_twiddles();
    std::vector<float> cos_table_, sin_table_;
};

} // namespace gigaam
} // namespace velora
