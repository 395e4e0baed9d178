// Seeded test clips at 16 kHz for the family tests: a tone under noise, so that features and encoder
// outputs are neither silent nor constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora_test {

// n samples of a 220 Hz sine of amplitude 0.3 plus Gaussian noise of deviation 0.05.
std::vector<float> tone_in_gaussian_noise(int n, uint32_t seed);

// n samples of sin(0.05 i) at amplitude 0.3 plus uniform noise in [-0.05, 0.05).
std::vector<float> slow_sine_in_uniform_noise(int n, uint32_t seed);

// n samples of a tone whose pitch follows the seed, with a little uniform noise.
std::vector<float> seeded_clip(int n, uint32_t seed);

// A tone of the clips below: amplitude x sin(2 pi hz t + phase) x exp(-decay t), t in seconds.
struct Tone {
    double amplitude = 0.0;
    double hz = 0.0;
    double phase = 0.0;
    double decay = 0.0;
};

// `samples` samples at 16 kHz of two tones plus seeded uniform noise in [-0.025, 0.025).
std::vector<float> two_tones_in_noise(size_t samples, uint32_t seed, const Tone &first, const Tone &second);

} // namespace velora_test
