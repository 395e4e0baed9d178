// Reading WAV files into 16 kHz mono float samples, the only audio the helper takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn_client {

struct WavInfo {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    bool is_float = false;
};

// Files declaring a lower rate are refused.
constexpr uint32_t k_min_sample_rate = 1000;

// Parses a WAV file (16-bit integer or 32/64-bit float PCM, any channel count, a rate of at least
// k_min_sample_rate): channels are averaged to mono and the rate is converted to 16 kHz while the data
// chunk is read, block by block, so only the converted samples are held. False with a reason on a
// file it cannot read or one holding non-finite samples.
bool decode_wav(const std::string &bytes, std::vector<float> &samples, WavInfo &info, std::string &error);
bool read_wav(const std::string &path, std::vector<float> &samples, WavInfo &info, std::string &error);

// Band-limited rate conversion of one channel (libsoxr, high quality), fed in pieces.
class RateConverter {
  public:
    RateConverter(uint32_t from_rate, uint32_t to_rate);
    ~RateConverter();
    RateConverter(const RateConverter &) = delete;
    RateConverter &operator=(const RateConverter &) = delete;

    // Appends the converted samples of the next n input samples to `out`; false with error().
    bool push(const float *in, size_t n, std::vector<float> &out);
    // Appends what the filter still holds after the last input.
    bool finish(std::vector<float> &out);
    const std::string &error() const { return error_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string error_;
};

} // namespace vorn_client
