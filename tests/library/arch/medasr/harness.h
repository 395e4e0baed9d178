// Loading medasr fixtures through the family's hooks and through the library interface, for the
// family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/medasr/medasr_model.h"
#include "fixtures/medasr/medasr_fixture.h"
#include "support/library_session.h"
#include "velora.h"

namespace medasr_test {

using ModelPtr = std::unique_ptr<velora::medasr::MedAsrModel>;

// load_header, then load_weights; the model is kept only when both succeed.
velora_status load_file(const std::string &path, ModelPtr &out);

// The same for a fixture written to a scratch file (load_header only when header_only).
velora_status load_fixture(const velora_test::MedAsrFixture &fx, const velora_test::MedAsrFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// A model file loaded through the library interface with one session.
using Library = velora_test::LibrarySession;

// Seeded noise of the given length at 16 kHz.
std::vector<float> noise(double seconds, uint32_t seed = 9);

} // namespace medasr_test
