// A slow, obvious silero_vad forward pass in double precision over a fixture's weights: the window
// with its context and reflection, the STFT by the basis, direct convolutions, the LSTM with the
// library exponential, the head.
#pragma once

#include <vector>

#include "fixtures/silero_vad/silero_fixture.h"

namespace silero_test {

class Reference {
  public:
    explicit Reference(const velora_test::SileroFixture &fx);
    // Continues the stream over `frames` frames of pcm; one probability per frame.
    std::vector<double> score(const float *pcm, int frames);
    // STFT magnitudes of the last scored frame, stft_frames x n_bins.
    const std::vector<double> &last_magnitudes() const { return mag_; }

  private:
    const velora_test::SileroFixture &fx_;
    std::vector<double> context_, h_, c_, mag_;
};

} // namespace silero_test
