// Loading moonshine_streaming fixtures through the family's hooks, sessions on them, and a
// double-precision host model of the encoder and adapter arithmetic, for the family tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "arch/moonshine_streaming/moonshine_streaming_session.h"
#include "fixtures/moonshine_streaming/moonshine_streaming_fixture.h"
#include "support/reference_case.h"
#include "velora.h"

namespace mss_test {

using Fixture = velora_test::MoonshineStreamingFixture;
using Profile = velora_test::MoonshineStreamingProfile;
using ModelPtr = std::unique_ptr<velora::moonshine_streaming::MoonshineStreamingModel>;
using SessionPtr = std::unique_ptr<velora::moonshine_streaming::MoonshineStreamingSession>;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const Fixture &fx, const Fixture::Options &o, ModelPtr &out, bool header_only = false);

// A session of one thread with the given KV type.
SessionPtr session(velora::moonshine_streaming::MoonshineStreamingModel &m, int kv_type = 1);

// A deterministic test clip of n samples (a tone with noise and a changing loudness).
std::vector<float> clip(int n, uint32_t seed = 3);

// The fixture's encoder and adapter arithmetic on the host in double precision.
class HostModel {
  public:
    HostModel(const Fixture &fx, const Fixture::Options &o = {});
    // Encoder output of n_samples (a multiple of frame_len): T rows of D values.
    std::vector<double> encode(const std::vector<float> &audio, int &T) const;
    // Adapter output of T frames at positions start ..: T rows of U values.
    std::vector<double> adapt(const std::vector<double> &enc, int T, int start) const;

  private:
    const std::vector<float> &w(const std::string &name) const;
    Profile p_;
    std::map<std::string, std::vector<float>> values_;
};

double max_abs_diff(const std::vector<float> &a, const std::vector<double> &b);
using velora_test::max_abs_diff;

} // namespace mss_test
