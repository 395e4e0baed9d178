// Loading sortformer fixtures through the family's load hooks, for the family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer_model.h"
#include "fixtures/sortformer/sortformer_fixture.h"
#include "velora.h"

namespace sortformer_test {

using ModelPtr = std::unique_ptr<velora::sortformer::SortformerModel>;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);

// Writes the fixture into a scratch file and loads it.
velora_status load_fixture(const velora_test::SortformerFixture &fx, const velora_test::SortformerFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// The compact fixture, written and loaded once per process.
velora::sortformer::SortformerModel &compact_model();
const velora_test::SortformerFixture &compact_fixture();

// Seeded noise with a slow tone, `seconds` long at 16 kHz.
std::vector<float> speech_like(double seconds, uint32_t seed = 3);

} // namespace sortformer_test
