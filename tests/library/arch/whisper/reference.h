// A slow, obvious whisper forward pass in plain C++ over a fixture's weights, to check the graphs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fixtures/whisper/whisper_fixture.h"

namespace whisper_ref {

class Reference {
  public:
    // Uses the values the model stores (after the storage types' round trip).
    explicit Reference(const velora_test::WhisperFixture &fixture) : fx_(fixture) {}

    // mel: frame-major (frame t holds the mels of frame t). Returns T_enc rows of D values.
    std::vector<float> encode(const std::vector<float> &mel, int n_frames) const;

    // Raw logits (V per position) of the token sequence against T_enc encoder rows of D values.
    std::vector<float> decode(const std::vector<float> &enc, int T_enc, const std::vector<int32_t> &tokens) const;

  private:
    const std::vector<float> &w(const std::string &name) const;
    const std::vector<float> &w(const char *format, int layer) const;

    const velora_test::WhisperFixture &fx_;
    mutable std::map<std::string, std::vector<float>> cache_;
};

// log(softmax(row)) of each row of n values.
std::vector<float> log_softmax_rows(const std::vector<float> &x, int n);

} // namespace whisper_ref
