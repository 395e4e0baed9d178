/*
 * Synthesizes repeatable clips by summing sines and seeded noise, one sample at a time. Two
 * functions draw the noise from a standard library distribution; the other two step a 32-bit
 * linear congruential generator by hand, so their noise does not depend on how a library
 * implements its distributions.
 */
#include "support/test_clips.h"

#include <cmath>
#include <random>

namespace velora_test {

std::vector<float> tone_in_gaussian_noise(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * i / 16000.0f) + noise(rng);
    return v;
}

std::vector<float> slow_sine_in_uniform_noise(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + noise(rng);
    return v;
}

// The tone advances 0.02 x (seed % 7 + 1) radians per sample, so seeds 1 and 8 both give 0.04 and
// differ in the noise.
std::vector<float> seeded_clip(int n, uint32_t seed) {
    std::vector<float> pcm(static_cast<size_t>(n));
    uint32_t x = seed * 2654435761u + 1u;
    for (int i = 0; i < n; ++i) {
        // The generator relies on unsigned arithmetic wrapping modulo 2^32.
        x = x * 1664525u + 1013904223u;
        // Bits 8 to 23 give 0 to 65535, so noise spans -0.5 to 0.5 and shifts a sample by at most
        // 0.05.
        const float noise = static_cast<float>((x >> 8) & 0xFFFF) / 65535.0f - 0.5f;
        pcm[static_cast<size_t>(i)] =
            0.3f * std::sin(0.02f * static_cast<float>(i) * static_cast<float>(seed % 7 + 1)) + 0.1f * noise;
    }
    return pcm;
}

namespace {

double tone_at(const Tone &tone, double t) {
    const double wave = tone.amplitude * std::sin(2.0 * M_PI * tone.hz * t + tone.phase);
    return tone.decay == 0.0 ? wave : wave * std::exp(-tone.decay * t);
}

} // namespace

std::vector<float> two_tones_in_noise(size_t samples, uint32_t seed, const Tone &first, const Tone &second) {
    std::vector<float> pcm(samples);
    uint32_t state = seed * 2654435761u + 1u;
    for (size_t i = 0; i < samples; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits over 2^24 give [0, 1), then centred and scaled.
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.05;
        const double t = static_cast<double>(i) / 16000.0;
        pcm[i] = static_cast<float>(tone_at(first, t) + tone_at(second, t) + noise);
    }
    return pcm;
}

} // namespace velora_test
