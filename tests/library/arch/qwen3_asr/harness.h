// Loading qwen3_asr fixtures through the family's hooks, sessions and test clips.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_session.h"
#include "fixtures/qwen3_asr/qwen3_asr_fixture.h"
#include "velora.h"

namespace qwen3_asr_test {

using ModelPtr = std::unique_ptr<velora::qwen3_asr::QwenAsrModel>;
using SessionPtr = std::unique_ptr<velora_session>;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const velora_test::Qwen3AsrFixture &fx, const velora_test::Qwen3AsrFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// A session with one thread.
SessionPtr session(velora::qwen3_asr::QwenAsrModel &m, int kv_type = 0, int n_ctx = 0);

velora::qwen3_asr::QwenAsrSession &qs(const SessionPtr &s);

// A deterministic test clip of n samples.
std::vector<float> clip(int n, uint32_t seed = 3);

} // namespace qwen3_asr_test
