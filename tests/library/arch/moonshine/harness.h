// Loading moonshine fixtures through the family's hooks, graph computation on the model's backends,
// and a double-precision host model of the same arithmetic, for the family tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_model.h"
#include "arch/moonshine/moonshine_session.h"
#include "common/decode/encdec_kv_cache.h"
#include "fixtures/moonshine/moonshine_fixture.h"
#include "ggml-backend.h"
#include "support/sched_compute.h"
#include "support/tensor_io.h"
#include "velora.h"

namespace moonshine_test {

using ModelPtr = std::unique_ptr<velora::moonshine::MoonshineModel>;
using SessionPtr = std::unique_ptr<velora_session>;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const velora_test::MoonshineFixture &fx, const velora_test::MoonshineFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// A session with one thread and the given KV type.
SessionPtr session(velora::moonshine::MoonshineModel &m, int kv_type = 1);

class Compute : public velora_test::SchedCompute {
  public:
    explicit Compute(const velora::moonshine::MoonshineModel &m) : SchedCompute(m.plan.backends, 1) {}
};

using velora_test::get_f32;
using velora_test::set_f32;
using velora_test::set_i32;

// The encoder output (T_enc rows of width values) of a clip, in one graph.
std::vector<float> encode(velora_test::SchedCompute &c, const velora::moonshine::MoonshineModel &m,
                          const std::vector<float> &audio, int &t_enc);

// Teacher-forced raw logits of `tokens` (one row of V per token) in one decoder graph over a cache
// whose cross part already holds the clip's projections.
std::vector<float> teacher_forced_logits(velora_test::SchedCompute &c, const velora::moonshine::MoonshineModel &m,
                                         velora::decode::EncDecKvCache &kv, const std::vector<int32_t> &tokens,
                                         int t_enc);

// Greedy tokens of a clip, one decoder step per token (start and end tokens left out), at most
// max_tokens; empty when a graph fails.
std::vector<int32_t> greedy_tokens(velora_test::SchedCompute &c, const velora::moonshine::MoonshineModel &m,
                                   const std::vector<float> &audio, int max_tokens);

// A deterministic test clip of n samples.
std::vector<float> clip(int n, uint32_t seed = 3);

// The fixture's arithmetic on the host in double precision.
class HostModel {
  public:
    HostModel(const velora_test::MoonshineFixture &fx, const velora_test::MoonshineFixture::Options &o = {});
    // Encoder output, T_enc rows of D values.
    std::vector<double> encode(const std::vector<float> &audio, int &t_enc) const;
    // Teacher-forced raw logits, one row of V per token.
    std::vector<double> decode(const std::vector<int32_t> &tokens, const std::vector<double> &enc, int t_enc) const;

  private:
    const std::vector<float> &w(const std::string &name) const;
    velora_test::MoonshineProfile p_;
    int vocab_;
    std::map<std::string, std::vector<float>> values_;
};

double max_abs_diff(const std::vector<float> &a, const std::vector<double> &b);

} // namespace moonshine_test
