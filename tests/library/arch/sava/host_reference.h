// A double-precision host model of the sava network, stepped one frame at a time from the fixture's
// seeded weights: the front end by a direct DFT, the mixer, the Mamba-2 convolution and scan, the
// sliding-window attention with its rotary embedding and own-value removal, and both heads.
#pragma once

#include <deque>
#include <vector>

#include "fixtures/sava/sava_fixture.h"

namespace sava_test {

struct FrameOut {
    double speech_logit = 0.0;    // online readout
    double speech_la_logit = 0.0; // look-ahead readout, forced during the first lookahead frames
    std::vector<double> turn_logits;
    double speech() const;
    double turn() const;
};

class HostReference {
  public:
    explicit HostReference(const velora_test::SavaFixture &fx);
    FrameOut step(const float *frame);
    // The mel features and log energy of the last frame.
    const std::vector<double> &features() const { return features_; }

  private:
    using Vec = std::vector<double>;
    struct Attn {
        std::deque<Vec> keys, values; // per past frame: kv_heads x head_dim
    };
    const std::vector<float> &w(const std::string &name) const { return fx_.values(name); }
    Vec matvec(const std::string &name, const Vec &x, size_t out) const;
    Vec rms(const Vec &x, const std::string &weight) const;
    Vec rms_plain(const Vec &x) const;
    Vec rope(const Vec &head) const;
    Vec attention(Attn &st, const std::string &prefix, const velora_test::SavaAttnProfile &a, const Vec &x);
    Vec mlp(const std::string &prefix, const Vec &h, size_t inner) const;
    Vec mamba(size_t layer, const Vec &x);
    void frontend(const float *frame);

    const velora_test::SavaFixture &fx_;
    const velora_test::SavaProfile &p_;
    double eps_ = 1e-6;
    long position_ = 0;
    Vec context_, prev_features_, features_;
    double prev_speech_ = 0.0;
    std::vector<std::deque<Vec>> conv_hist_; // per layer: last k-1 xBC inputs
    std::vector<Vec> scan_state_;            // per layer: heads x head_dim x state
    std::vector<Attn> attn_;                 // per attention group
};

} // namespace sava_test
