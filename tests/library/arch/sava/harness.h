// Loading sava fixtures through the model opener and driving its role sessions, for the family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/sava/sava_model.h"
#include "arch/sava/sessions.h"
#include "fixtures/sava/sava_fixture.h"
#include "support/family_load.h"
#include "velora.h"

namespace sava_test {

using ModelPtr = velora_test::LibraryModelPtr<velora::sava::Model>;
using TurnPtr = std::unique_ptr<velora::sava::TurnSession>;
using VadPtr = std::unique_ptr<velora::sava::VadSession>;

// Writes the fixture into a scratch file and opens it with velora_model_load_file.
velora_status load_fixture(const velora_test::SavaFixture &fx, const velora_test::SavaFixture::Options &o,
                           ModelPtr &out, bool metadata_only = false);

// The tiny seeded model, written and opened once per process.
const velora_test::SavaFixture &tiny_fixture();
const velora::sava::Model &tiny_model();

// New sessions on the model with one thread.
TurnPtr new_turn(const velora::sava::Model &model);
VadPtr new_vad(const velora::sava::Model &model);

// Seeded audio of `frames` frames: a tone that comes and goes over low noise, in [-1, 1].
std::vector<float> audio(const velora::sava::Model &model, int frames, uint32_t seed = 7);

} // namespace sava_test
