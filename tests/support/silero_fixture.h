// Silero VAD model files for tests: the GGUF layout at a tiny or the standard geometry, and the
// legacy ".bin" layout of the standard geometry, from the same seeded weights. The STFT basis is a
// Hann-windowed DFT, as in the published models.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_fixture.h"

namespace velora_test {

struct SileroProfile {
    uint32_t n_fft = 32;
    uint32_t hop_length = 16;
    uint32_t frame_samples = 64;
    uint32_t context_samples = 8;
    uint32_t reflect_pad = 8;
    std::vector<int32_t> channels{17, 16, 8, 8, 16};
    std::vector<int32_t> strides{1, 2, 2, 1};
    uint32_t lstm_hidden = 16;

    // n_fft 32, 64-sample frames, channels {17, 16, 8, 8, 16}, H 16: 4, 4, 2, 1, 1 steps.
    static SileroProfile tiny();
    // The published 16 kHz geometry (n_fft 256, 512-sample frames, H 128).
    static SileroProfile standard();

    int n_bins() const { return static_cast<int>(n_fft / 2 + 1); }
};

class SileroFixture {
  public:
    struct Options {
        std::set<std::string> omit_keys;
        std::set<std::string> omit_tensors;
        std::map<std::string, std::vector<float>> values;   // values in place of the seeded ones
        std::map<std::string, std::vector<int64_t>> shapes; // shape overrides
        std::function<void(GgufFixture &)> edit;            // after the standard keys
    };
    // One record of the legacy layout, as written.
    struct BinRecordSpec {
        std::string name;
        std::vector<uint32_t> dims; // innermost first
        uint32_t type = 0;          // 0 F32, 1 F16
        std::vector<float> values;
    };

    explicit SileroFixture(SileroProfile profile, uint32_t seed = 1);

    const SileroProfile &profile() const { return profile_; }
    // Seeded values of a model tensor (GGUF name).
    const std::vector<float> &values(const std::string &name) const { return values_.at(name); }
    // Model tensor names in catalogue order, with their shapes.
    const std::vector<std::pair<std::string, std::vector<int64_t>>> &tensors() const { return specs_; }

    bool write(const std::string &path, const Options &options) const;
    bool write(const std::string &path) const { return write(path, Options{}); }

    // The fifteen legacy records (standard profile only), every one of the given type.
    std::vector<BinRecordSpec> bin_records(uint32_t type = 0) const;
    // A legacy file of the given version (5.1.2 or 6.2.0 unless a test wants another), records in
    // the order given, then `trailing` bytes.
    static bool write_bin(const std::string &path, const std::vector<BinRecordSpec> &records,
                          const uint32_t (&version)[3], const std::string &trailing = "",
                          const std::vector<uint32_t> &geometry = standard_bin_geometry());
    static std::vector<uint32_t> standard_bin_geometry();

  private:
    SileroProfile profile_;
    std::vector<std::pair<std::string, std::vector<int64_t>>> specs_;
    std::map<std::string, std::vector<float>> values_;
};

// A Hann-windowed (periodic) DFT basis: rows 0..n_fft/2 the cosine parts, the next n_fft/2 + 1 rows
// the negated sines, n_fft values per row.
std::vector<float> silero_stft_basis(int n_fft);

} // namespace velora_test
