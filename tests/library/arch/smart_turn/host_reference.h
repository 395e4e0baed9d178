// The smart_turn network in double precision on the host, from a fixture's weights: the encoder
// (two convolutions, positions, pre-norm blocks, final norm) and the end-of-turn head.
#pragma once

#include <vector>

#include "fixtures/smart_turn/smart_turn_fixture.h"

namespace smart_turn_test {

struct HostStages {
    std::vector<double> encoder;      // T_enc rows of D
    std::vector<double> pool_weights; // T_enc
    std::vector<double> pooled;       // D
    double logit = 0.0;
    double prob = 0.0;
};

// `mel_frames`: 2 * positions frames of num_mels values, frame-major.
HostStages host_forward(const velora_test::SmartTurnFixture &fx, const std::vector<float> &mel_frames);

} // namespace smart_turn_test
