// Loading canary_qwen fixtures through the family's hooks, sessions and test clips.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_session.h"
#include "fixtures/canary_qwen/canary_qwen_fixture.h"
#include "velora.h"

namespace canary_qwen_test {

using ModelPtr = std::unique_ptr<velora::canary_qwen::CanaryQwenModel>;
using SessionPtr = std::unique_ptr<velora_session>;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const velora_test::CanaryQwenFixture &fx, const velora_test::CanaryQwenFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// The compact fixture.
const velora_test::CanaryQwenFixture &fixture();

// A session with one thread.
SessionPtr session(velora::canary_qwen::CanaryQwenModel &m, int kv_type = 0, int n_ctx = 0);

velora::canary_qwen::CanaryQwenSession &cs(const SessionPtr &s);

// A deterministic test clip of n samples.
std::vector<float> clip(int n, uint32_t seed = 3);

} // namespace canary_qwen_test
