// Reading WAV files into 16 kHz mono float samples, the only audio the helper takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_client {

struct WavInfo {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    bool is_float = false;
};

// Parses a whole WAV file (16-bit integer or 32/64-bit float PCM, any rate and channel count):
// channels are averaged to mono, the rate is converted to 16 kHz. False with a reason on a file it
// cannot read or one holding non-finite samples.
bool decode_wav(const std::string &bytes, std::vector<float> &samples, WavInfo &info, std::string &error);
bool read_wav(const std::string &path, std::vector<float> &samples, WavInfo &info, std::string &error);

// Band-limited rate conversion (windowed sinc).
std::vector<float> resample(const std::vector<float> &in, uint32_t from_rate, uint32_t to_rate);

} // namespace vorn_client
