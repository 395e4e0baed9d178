// Loading granite_speech_nar fixtures through the family's hooks, sessions and clips.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/granite_nar/nar_model.h"
#include "arch/granite_nar/nar_session.h"
#include "fixtures/granite_nar/granite_nar_fixture.h"
#include "velora.h"

namespace granite_nar_test {

using ModelPtr = std::unique_ptr<velora::granite_nar::GraniteNarModel>;
using SessionPtr = std::unique_ptr<velora_session>;

velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const velora_test::GraniteNarFixture &fx, const velora_test::GraniteNarFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// The compact fixture scripted to say "Hello", loaded.
ModelPtr hello();

// A session with one thread.
SessionPtr session(velora::granite_nar::GraniteNarModel &m, int n_ctx = 0);

velora::granite_nar::GraniteNarSession &ns(const SessionPtr &s);

velora_run_params params();

// The values of a computed F32 tensor, and the ids of an I32 one.
std::vector<float> read_values(const ggml_tensor *t);
std::vector<int32_t> read_ids(const ggml_tensor *t);

// A deterministic test clip of n samples.
std::vector<float> clip(int n, uint32_t seed = 3);

} // namespace granite_nar_test
