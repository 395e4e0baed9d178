// Loading cohere fixtures through the family's hooks, sessions, test clips and graph computation on
// the model's backends, for the family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/cohere/cohere_model.h"
#include "arch/cohere/cohere_session.h"
#include "fixtures/cohere/cohere_fixture.h"
#include "support/sched_compute.h"
#include "support/tensor_io.h"
#include "velora.h"

namespace cohere_test {

using ModelPtr = std::unique_ptr<velora::cohere::CohereModel>;
using SessionPtr = std::unique_ptr<velora_session>;

velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const velora_test::CohereFixture &fx, const velora_test::CohereFixture::Options &o,
                           ModelPtr &out, bool header_only = false);
// The scripted compact fixture, loaded once.
velora::cohere::CohereModel &scripted_model();

// A session with one thread, the given KV type and context (0: the model's).
SessionPtr session(velora::cohere::CohereModel &m, int kv_type = 1, int n_ctx = 0);

velora::cohere::CohereSession &as_cohere(const SessionPtr &s);

// A deterministic test clip of n samples.
std::vector<float> clip(int n, uint32_t seed = 3);

// Runs the run hook with default parameters and `language` (NULL: none).
velora_status run(velora_session *s, const std::vector<float> &pcm, const char *language = nullptr);

class Compute : public velora_test::SchedCompute {
  public:
    explicit Compute(const velora::cohere::CohereModel &m) : SchedCompute(m.plan.backends, 1) {}
};

using velora_test::get_f32;

} // namespace cohere_test
