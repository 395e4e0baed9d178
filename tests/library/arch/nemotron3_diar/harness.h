// Loading nemotron3 diarizer fixtures through the family's load hooks, for the family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_model.h"
#include "arch/nemotron3_diar/nemotron3_session.h"
#include "fixtures/nemotron3_diar/nemotron3_fixture.h"
#include "velora.h"

namespace nemotron3_test {

using ModelPtr = std::unique_ptr<velora::nemotron3_diar::Nemotron3DiarModel>;
using SessionPtr = std::unique_ptr<velora::nemotron3_diar::Nemotron3DiarSession>;

velora_status load(const std::string &path, ModelPtr &out, bool header_only = false,
                   const velora_model_load_params *params = nullptr);
velora_status load_fixture(const velora_test::Nemotron3Fixture &fx, const velora_test::Nemotron3Fixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// The compact fixture, written and loaded once per process.
velora::nemotron3_diar::Nemotron3DiarModel &compact_model();

// A session of `model` on one thread.
SessionPtr new_session(const velora::nemotron3_diar::Nemotron3DiarModel &model);

// Seeded noise with a slow tone, `seconds` long at 16 kHz.
std::vector<float> speech_like(double seconds, uint32_t seed = 3);

} // namespace nemotron3_test
