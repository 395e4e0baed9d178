// Loading sensevoice fixtures through the family's hooks, sessions, test clips and the run hooks,
// for the family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice_model.h"
#include "arch/sensevoice/sensevoice_session.h"
#include "fixtures/sensevoice/sensevoice_fixture.h"
#include "velora.h"

namespace sensevoice_test {

using ModelPtr = std::unique_ptr<velora::sensevoice::SenseVoiceModel>;
using SessionPtr = std::unique_ptr<velora::sensevoice::SenseVoiceSession>;
using velora_test::SenseVoiceFixture;
using velora_test::SenseVoiceProfile;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const SenseVoiceFixture &fx, const SenseVoiceFixture::Options &o, ModelPtr &out,
                           bool header_only = false);

// A session with one thread.
SessionPtr session(velora::sensevoice::SenseVoiceModel &m);

// A deterministic clip of n samples (a tone with noise).
std::vector<float> clip(int n, uint32_t seed = 3);

// Run parameters with the defaults and the given language.
velora_run_params run_params(const char *language = nullptr);

} // namespace sensevoice_test
