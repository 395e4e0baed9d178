// Loading parakeet fixtures through the family's load hooks, for the family tests.
#pragma once

#include <memory>
#include <string>

#include "arch/parakeet/parakeet_model.h"
#include "support/parakeet_fixture.h"
#include "velora.h"

namespace parakeet_test {

using ModelPtr = std::unique_ptr<velora::parakeet::ParakeetModel>;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load(const std::string &path, ModelPtr &out, bool header_only = false,
                   const velora_model_load_params *params = nullptr);

// Writes the fixture into a scratch file and loads it.
velora_status load_fixture(const velora_test::ParakeetFixture &fx, const velora_test::ParakeetFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// A seeded compact model of the given head, written and loaded once per process.
const velora::parakeet::ParakeetModel &compact_model(const std::string &head);
const velora_test::ParakeetFixture &compact_fixture(const std::string &head);

} // namespace parakeet_test
