// Loading granite_speech fixtures through the family's hooks, sessions, run parameters and clips.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/granite/granite_model.h"
#include "arch/granite/granite_session.h"
#include "common/llm/greedy.h"
#include "fixtures/granite/granite_fixture.h"
#include "support/reference_case.h"
#include "velora.h"

namespace granite_test {

using ModelPtr = std::unique_ptr<velora::granite::GraniteModel>;
using SessionPtr = std::unique_ptr<velora_session>;

velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const velora_test::GraniteFixture &fx, const velora_test::GraniteFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// The compact fixture scripted to say "Hello.", loaded.
ModelPtr hello();

// A session with one thread.
SessionPtr session(velora::granite::GraniteModel &m, int n_ctx = 0);

velora::granite::GraniteSession &gs(const SessionPtr &s);

velora_run_params params();

// A deterministic test clip of n samples.
std::vector<float> clip(int n, uint32_t seed = 3);

// The reference case's golden prompt with its projector rows spliced in, prefilled into a fresh cache with
// every position's logits, then greedy for as many tokens as the golden continuation holds (no end token).
struct TeacherForced {
    velora::llm::PrefillOutcome pre;
    std::vector<int32_t> greedy;
};
velora_status teacher_forced(const velora::granite::GraniteModel &m, velora::granite::GraniteSession &ss,
                             const velora_test::GoldenFile &golden, TeacherForced &out);

} // namespace granite_test
