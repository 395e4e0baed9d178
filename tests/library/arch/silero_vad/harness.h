// Loading silero_vad fixtures through the model opener and driving scoring sessions, for the
// family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_model.h"
#include "arch/silero_vad/vad_session.h"
#include "fixtures/silero_vad/silero_fixture.h"
#include "support/family_load.h"
#include "velora.h"

namespace silero_test {

using ModelPtr = velora_test::LibraryModelPtr<velora::silero_vad::Model>;
using SessionPtr = std::unique_ptr<velora::silero_vad::Session>;

// velora_model_load_file on a path; the model is kept only on success.
velora_status load(const std::string &path, ModelPtr &out, bool metadata_only = false);

// Writes the fixture into a scratch file and opens it.
velora_status load_fixture(const velora_test::SileroFixture &fx, const velora_test::SileroFixture::Options &o,
                           ModelPtr &out, bool metadata_only = false);

// Seeded models written and opened once per process.
const velora_test::SileroFixture &tiny_fixture();
const velora::silero_vad::Model &tiny_model();
const velora_test::SileroFixture &standard_fixture();
const velora::silero_vad::Model &standard_model();

// A new session on the model, one thread, reset.
SessionPtr new_session(const velora::silero_vad::Model &model);

// Seeded audio of `frames` frames: noise bursts over a low hum, in [-1, 1].
std::vector<float> audio(const velora::silero_vad::Model &model, int frames, uint32_t seed = 7);

// Scores every frame; the status of the call.
velora_status score(velora::silero_vad::Session &s, const std::vector<float> &pcm, std::vector<float> &probs);

} // namespace silero_test
