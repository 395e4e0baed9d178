// WAV decoding and rate conversion.
#include "wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vorn_client {
namespace {

constexpr uint32_t kTargetRate = 16000;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t u16_at(const std::string &b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t u32_at(const std::string &b, size_t at) {
    return static_cast<uint32_t>(u16_at(b, at)) | static_cast<uint32_t>(u16_at(b, at + 2)) << 16;
}

// One sample of the data chunk as a float in [-1, 1].
float sample_at(const char *p, const WavInfo &info) {
    if (!info.is_float) {
        const auto v =
            static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8));
        return static_cast<float>(v) / 32768.0f;
    }
    if (info.bits == 32) {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i)
            u |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i)
        u |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    double d;
    std::memcpy(&d, &u, 8);
    return static_cast<float>(d);
}

double blackman(double x) { // x in [-1, 1]
    const double a = M_PI * (x + 1.0);
    return 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
}

} // namespace

bool decode_wav(const std::string &b, std::vector<float> &samples, WavInfo &info, std::string &error) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        error = "not a RIFF/WAVE file";
        return false;
    }
    bool have_format = false;
    uint16_t block_align = 0;
    size_t data_at = 0, data_size = 0;
    bool have_data = false;
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const size_t size = u32_at(b, at + 4);
        const size_t body = at + 8;
        const size_t avail = std::min(size, b.size() - body); // a cut-off chunk keeps what is there
        if (id == "fmt ") {
            if (avail < 16) {
                error = "format chunk too short";
                return false;
            }
            uint16_t format = u16_at(b, body);
            info.channels = u16_at(b, body + 2);
            info.sample_rate = u32_at(b, body + 4);
            block_align = u16_at(b, body + 12);
            info.bits = u16_at(b, body + 14);
            if (format == kFormatExtensible) {
                if (avail < 26) {
                    error = "extensible format chunk too short";
                    return false;
                }
                format = u16_at(b, body + 24); // first two bytes of the sub-format GUID
            }
            if (format == kFormatPcm && info.bits == 16) {
                info.is_float = false;
            } else if (format == kFormatFloat && (info.bits == 32 || info.bits == 64)) {
                info.is_float = true;
            } else {
                error = "unsupported sample format " + std::to_string(format) + " with " + std::to_string(info.bits) +
                        " bits (16-bit integer or 32/64-bit float PCM are read)";
                return false;
            }
            if (info.channels == 0 || info.sample_rate == 0 || block_align != info.channels * (info.bits / 8)) {
                error = "inconsistent format chunk";
                return false;
            }
            have_format = true;
        } else if (id == "data") {
            data_at = body;
            data_size = avail;
            have_data = true;
            break; // nothing after the samples is needed
        }
        if (size > b.size() - body) break;
        at = body + size + (size & 1);
    }
    if (!have_format) {
        error = "no format chunk";
        return false;
    }
    if (!have_data) {
        error = "no data chunk";
        return false;
    }
    const size_t frames = data_size / block_align;
    const size_t bytes_per_sample = info.bits / 8;
    std::vector<float> mono(frames);
    for (size_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        const char *frame = b.data() + data_at + f * block_align;
        for (uint16_t c = 0; c < info.channels; ++c)
            sum += sample_at(frame + c * bytes_per_sample, info);
        const float v = static_cast<float>(sum / info.channels);
        if (!std::isfinite(v)) {
            error = "sample " + std::to_string(f) + " is not a finite number";
            return false;
        }
        mono[f] = v;
    }
    samples = info.sample_rate == kTargetRate ? std::move(mono) : resample(mono, info.sample_rate, kTargetRate);
    return true;
}

bool read_wav(const std::string &path, std::vector<float> &samples, WavInfo &info, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (!decode_wav(all.str(), samples, info, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::vector<float> resample(const std::vector<float> &in, uint32_t from_rate, uint32_t to_rate) {
    if (from_rate == to_rate || in.empty()) return in;
    const double ratio = static_cast<double>(to_rate) / from_rate;
    const double cutoff = std::min(1.0, ratio) * 0.97; // a little below the lower Nyquist frequency
    const double half_width = 16.0 / cutoff;           // in input samples: 16 zero crossings each side
    const size_t n_out = static_cast<size_t>(std::floor(static_cast<double>(in.size()) * ratio));
    std::vector<float> out(n_out);
    const auto n_in = static_cast<int64_t>(in.size());
    for (size_t i = 0; i < n_out; ++i) {
        const double t = static_cast<double>(i) / ratio;
        const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(t - half_width)));
        const int64_t last = std::min<int64_t>(n_in - 1, static_cast<int64_t>(std::floor(t + half_width)));
        double acc = 0.0, weight = 0.0;
        for (int64_t j = first; j <= last; ++j) {
            const double x = static_cast<double>(j) - t;
            const double arg = M_PI * cutoff * x;
            const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
            const double w = sinc * blackman(x / half_width);
            acc += w * in[static_cast<size_t>(j)];
            weight += w;
        }
        out[i] = weight != 0.0 ? static_cast<float>(acc / weight) : 0.0f;
    }
    return out;
}

} // namespace vorn_client
