// WAV decoding and rate conversion.
#include "wav.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vorn_client {
namespace {

// Turns a WAV file or an in-memory copy of one into 16 kHz mono floats. Both entry points wrap
// their source in Bytes and share decode, which walks the chunks, has parse_format check the
// format and passes the sample range to convert_data. That function reads a block, averages its
// channels and pushes it through RateConverter, so the source samples are never all held at once.
// The converter takes its input in order and needs finish after the last push to release the end
// of the signal. On failure the output vector may already hold part of the audio.
constexpr uint32_t k_target_rate = 16000;
constexpr uint16_t k_format_pcm = 1;
constexpr uint16_t k_format_float = 3;
constexpr uint16_t k_format_extensible = 0xFFFE;
// The basic fields end at byte 16, and the sub-format code of an extensible header lies in bytes
// 24 and 25.
constexpr size_t k_fmt_bytes = 26;      // the part of a format chunk that is read
constexpr size_t k_block_frames = 8192; // frames read and converted at a time

uint16_t u16_at(const char *b) {
    // The bytes go through uint8_t because char may be signed and a byte from 0x80 up would then
    // be sign-extended. The bytes 80 3E give 0x3E80, which is 16000.
    return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
}

// The high half is widened before the shift, since a uint16_t would be promoted to a signed int
// that 16 bits of shift can overflow.
uint32_t u32_at(const char *b) { return static_cast<uint32_t>(u16_at(b)) | static_cast<uint32_t>(u16_at(b + 2)) << 16; }

// Random access to the bytes of a file or of a buffer.
class Bytes {
  public:
    virtual ~Bytes() = default;
    virtual uint64_t size() const = 0;
    // Reads n bytes at `at` (the caller keeps within size()); false on a read error.
    virtual bool read(uint64_t at, char *dst, size_t n) = 0;
};

// Holds a reference, so the string must outlive this object; read checks no bounds and relies on
// the caller's range.
class BufferBytes final : public Bytes {
  public:
    explicit BufferBytes(const std::string &b) : b_(b) {}
    uint64_t size() const override { return b_.size(); }
    bool read(uint64_t at, char *dst, size_t n) override {
        std::memcpy(dst, b_.data() + at, n);
        return true;
    }

  private:
    const std::string &b_;
};

// Borrows the open file and leaves closing it to read_wav. When the end cannot be found the size
// stays 0, and decode then refuses the input as too short.
class FileBytes final : public Bytes {
  public:
    explicit FileBytes(std::FILE *f) : f_(f) {
        if (fseeko(f_, 0, SEEK_END) == 0) {
            const off_t end = ftello(f_);
            size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
        }
    }
    uint64_t size() const override { return size_; }
    bool read(uint64_t at, char *dst, size_t n) override {
        return fseeko(f_, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(dst, 1, n, f_) == n;
    }

  private:
    std::FILE *f_;
    uint64_t size_ = 0;
};

// One sample of the data chunk as a float in [-1, 1].
float sample_at(const char *p, const WavInfo &info) {
    // Integers are scaled so that -32768 becomes -1.0 and 32767 just under 1.0. The float branches
    // return the stored value without scaling or clamping.
    if (!info.is_float) return static_cast<float>(static_cast<int16_t>(u16_at(p))) / 32768.0f;
    if (info.bits == 32) {
        const uint32_t u = u32_at(p);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    const uint64_t u = static_cast<uint64_t>(u32_at(p)) | static_cast<uint64_t>(u32_at(p + 4)) << 32;
    double d;
    std::memcpy(&d, &u, 8);
    return static_cast<float>(d);
}

bool parse_format(const char *body, size_t avail, WavInfo &info, uint16_t &block_align, std::string &error) {
    if (avail < 16) {
        error = "format chunk too short";
        return false;
    }
    uint16_t format = u16_at(body);
    info.channels = u16_at(body + 2);
    info.sample_rate = u32_at(body + 4);
    block_align = u16_at(body + 12);
    info.bits = u16_at(body + 14);
    if (format == k_format_extensible) {
        if (avail < 26) {
            error = "extensible format chunk too short";
            return false;
        }
        // From here on the sub-format stands in for the extensible tag, so both header styles pass
        // the same check below.
        format = u16_at(body + 24); // first two bytes of the sub-format GUID
    }
    if (format == k_format_pcm && info.bits == 16) {
        info.is_float = false;
    } else if (format == k_format_float && (info.bits == 32 || info.bits == 64)) {
        info.is_float = true;
    } else {
        error = "unsupported sample format " + std::to_string(format) + " with " + std::to_string(info.bits) +
                " bits (16-bit integer or 32/64-bit float PCM are read)";
        return false;
    }
    // Sample sizes are whole bytes by now, so the expected frame size is exact: 6 channels of 16
    // bits need 12. Passing this also means that block_align is not 0, which convert_data relies
    // on when it divides by it.
    if (info.channels == 0 || info.sample_rate == 0 || block_align != info.channels * (info.bits / 8)) {
        error = "inconsistent format chunk";
        return false;
    }
    if (info.sample_rate < k_min_sample_rate) {
        error = "sample rate " + std::to_string(info.sample_rate) + " Hz is too low (at least " +
                std::to_string(k_min_sample_rate) + " Hz is read)";
        return false;
    }
    return true;
}

// Mixes the data chunk to mono block by block and converts it to 16 kHz into `samples`.
bool convert_data(Bytes &in, uint64_t data_at, uint64_t data_size, const WavInfo &info, uint16_t block_align,
                  std::vector<float> &samples, std::string &error) {
    // The division drops an incomplete last frame: 10 bytes of 4-byte frames give 2 frames.
    const uint64_t frames = data_size / block_align;
    const size_t bytes_per_sample = info.bits / 8;
    samples.clear();
    // Avoids regrowing the vector while converting: 44100 frames at 44100 Hz reserve 16000 samples
    // plus 16 spare. The minimum rate of 1000 Hz limits the growth to 16 times the frame count.
    samples.reserve(static_cast<size_t>(std::ceil(static_cast<double>(frames) * k_target_rate /
                                                  static_cast<double>(info.sample_rate))) +
                    16);
    RateConverter converter(info.sample_rate, k_target_rate);
    std::vector<char> raw(k_block_frames * block_align);
    std::vector<float> mono(k_block_frames);
    for (uint64_t first = 0; first < frames; first += k_block_frames) {
        // The last block may be shorter: 20000 frames are read as 8192, 8192 and 3616.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(k_block_frames, frames - first));
        if (!in.read(data_at + first * block_align, raw.data(), n * block_align)) {
            error = "read error in the data chunk";
            return false;
        }
        for (size_t f = 0; f < n; ++f) {
            double sum = 0.0;
            const char *frame = raw.data() + f * block_align;
            for (uint16_t c = 0; c < info.channels; ++c)
                sum += sample_at(frame + c * bytes_per_sample, info);
            const float v = static_cast<float>(sum / info.channels);
            // One test of the average covers every channel, because a NaN or infinity in any of
            // them leaves the sum non-finite. The number reported counts source frames from 0.
            if (!std::isfinite(v)) {
                error = "sample " + std::to_string(first + f) + " is not a finite number";
                return false;
            }
            mono[f] = v;
        }
        if (!converter.push(mono.data(), n, samples)) {
            error = converter.error();
            return false;
        }
    }
    // The resampler's output lags behind its input, so without this call the end of the recording
    // would be missing.
    if (!converter.finish(samples)) {
        error = converter.error();
        return false;
    }
    return true;
}

bool decode(Bytes &in, std::vector<float> &samples, WavInfo &info, std::string &error) {
    const uint64_t total = in.size();
    char head[12];
    if (total < 12 || !in.read(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        error = "not a RIFF/WAVE file";
        return false;
    }
    bool have_format = false, have_data = false;
    uint16_t block_align = 0;
    uint64_t data_at = 0, data_size = 0;
    // The condition guarantees that body is at most total, so the unsigned subtraction total -
    // body below cannot wrap.
    for (uint64_t at = 12; at + 8 <= total;) {
        char chunk[8];
        if (!in.read(at, chunk, 8)) break;
        const uint64_t size = u32_at(chunk + 4);
        const uint64_t body = at + 8;
        const uint64_t avail = std::min(size, total - body); // a cut-off chunk keeps what is there
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            char fmt[k_fmt_bytes];
            const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, k_fmt_bytes));
            if (!in.read(body, fmt, n)) break;
            if (!parse_format(fmt, n, info, block_align, error)) return false;
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data_at = body;
            // The clamped length is used, so a header that announces more than the file holds
            // still yields the samples up to its end.
            data_size = avail;
            have_data = true;
            // The format chunk has to come before the data chunk; in the other order this ends the
            // walk and "no format chunk" is reported.
            break; // nothing after the samples is needed
        }
        if (size > total - body) break;
        // RIFF chunks start at even offsets, so an odd size is followed by a pad byte: a 5-byte
        // body at offset 20 puts the next chunk at 26.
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
    return convert_data(in, data_at, data_size, info, block_align, samples, error);
}

} // namespace

struct RateConverter::Impl {
    // Null both when the rates are equal and when creation failed, which is why push and finish
    // test same_rate first.
    soxr_t soxr = nullptr;
    bool same_rate = false;
    std::vector<float> buffer = std::vector<float>(8192);
};

RateConverter::RateConverter(uint32_t from_rate, uint32_t to_rate) : impl_(std::make_unique<Impl>()) {
    impl_->same_rate = from_rate == to_rate;
    if (impl_->same_rate) return;
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    impl_->soxr = soxr_create(from_rate, to_rate, 1, &err, &io, &quality, nullptr);
    // The constructor does not throw for this; the reason waits in error_, and the first push
    // returns false.
    if (impl_->soxr == nullptr) error_ = std::string("rate conversion: ") + (err != nullptr ? err : "cannot start");
}

RateConverter::~RateConverter() {
    if (impl_->soxr != nullptr) soxr_delete(impl_->soxr);
}

bool RateConverter::push(const float *in, size_t n, std::vector<float> &out) {
    if (impl_->same_rate) {
        out.insert(out.end(), in, in + n);
        return true;
    }
    if (impl_->soxr == nullptr) return false;
    // Repeats because the output buffer holds 8192 samples: a block of 8192 at 8000 Hz makes about
    // twice that. A pass may take input and produce nothing while the filter fills.
    for (size_t used = 0; used < n;) {
        size_t taken = 0, made = 0;
        const soxr_error_t err =
            soxr_process(impl_->soxr, in + used, n - used, &taken, impl_->buffer.data(), impl_->buffer.size(), &made);
        if (err != nullptr) {
            error_ = std::string("rate conversion: ") + err;
            return false;
        }
        out.insert(out.end(), impl_->buffer.begin(), impl_->buffer.begin() + static_cast<ptrdiff_t>(made));
        used += taken;
    }
    return true;
}

bool RateConverter::finish(std::vector<float> &out) {
    if (impl_->same_rate) return true;
    if (impl_->soxr == nullptr) return false;
    for (;;) {
        size_t made = 0;
        const soxr_error_t err =
            soxr_process(impl_->soxr, nullptr, 0, nullptr, impl_->buffer.data(), impl_->buffer.size(), &made);
        if (err != nullptr) {
            error_ = std::string("rate conversion: ") + err;
            return false;
        }
        if (made == 0) return true;
        out.insert(out.end(), impl_->buffer.begin(), impl_->buffer.begin() + static_cast<ptrdiff_t>(made));
    }
}

bool decode_wav(const std::string &bytes, std::vector<float> &samples, WavInfo &info, std::string &error) {
    BufferBytes in(bytes);
    return decode(in, samples, info, error);
}

bool read_wav(const std::string &path, std::vector<float> &samples, WavInfo &info, std::string &error) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot open " + path;
        return false;
    }
    FileBytes in(f);
    const bool ok = decode(in, samples, info, error);
    std::fclose(f);
    // The path is put in front here because decode does not know it; the open error above already
    // names it.
    if (!ok) error = path + ": " + error;
    return ok;
}

} // namespace vorn_client
