// Loading canary fixtures through the family's hooks, sessions, test clips and graph computation on
// the model's backends, for the family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/canary/canary_model.h"
#include "arch/canary/canary_session.h"
#include "fixtures/canary/canary_fixture.h"
#include "support/sched_compute.h"
#include "support/tensor_io.h"
#include "velora.h"

namespace canary_test {

using ModelPtr = std::unique_ptr<velora::canary::CanaryModel>;
using SessionPtr = std::unique_ptr<velora_session>;

velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const velora_test::CanaryFixture &fx, const velora_test::CanaryFixture::Options &o,
                           ModelPtr &out, bool header_only = false);
// The scripted compact fixture, loaded once.
velora::canary::CanaryModel &scripted_model();

// A session with one thread, the given KV type and context (0: the model's).
SessionPtr session(velora::canary::CanaryModel &m, int kv_type = 1, int n_ctx = 0);

velora::canary::CanarySession &as_canary(const SessionPtr &s);

// A deterministic test clip of n samples.
std::vector<float> clip(int n, uint32_t seed = 3);

// Runs the run hook with default parameters and `language` (NULL: none).
velora_status run(velora_session *s, const std::vector<float> &pcm, const char *language = nullptr);
velora_status run(velora_session *s, const std::vector<float> &pcm, const velora_run_params &rp);
// Default run parameters with `language`.
velora_run_params params(const char *language = nullptr);

// The compact fixture of `p` scripted to say "hello world", loaded in full.
velora_status scripted(const velora::canary::CanaryModel *&out, velora_test::CanaryProfile p, ModelPtr &holder);

class Compute : public velora_test::SchedCompute {
  public:
    explicit Compute(const velora::canary::CanaryModel &m) : SchedCompute(m.plan.backends, 1) {}
};

using velora_test::get_f32;

} // namespace canary_test
