// The host front end of one sava frame: log-mel features of its sub-frames and its log energy.
#pragma once

#include <vector>

namespace velora {
namespace sava {

class Model;

// The stream's front-end scratch, sized once for the model.
struct FrontendScratch {
    std::vector<double> re, im, fft_scratch, windowed, power;
    std::vector<float> window_pcm;
    void size_for(const Model &model);
};

// One frame of frame_samples samples: writes mel_width features (sub-frame i's mel m at
// m + num_mels * i) and returns the log energy. `pcm_context` (context_samples values) holds the end
// of the previous window and is advanced.
float frame_features(const Model &model, FrontendScratch &s, std::vector<float> &pcm_context, const float *frame,
                     float *mel_out);

} // namespace sava
} // namespace velora
