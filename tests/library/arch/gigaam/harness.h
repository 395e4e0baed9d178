// Loading gigaam fixtures through the family's hooks and through the library interface, for the
// family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam_model.h"
#include "fixtures/gigaam/gigaam_fixture.h"
#include "support/library_session.h"
#include "velora.h"

namespace gigaam_test {

using ModelPtr = std::unique_ptr<velora::gigaam::GigaamModel>;

// load_header, then load_weights; the model is kept only when both succeed.
velora_status load_file(const std::string &path, ModelPtr &out);

// The same for a fixture written to a scratch file (load_header only when header_only).
velora_status load_fixture(const velora_test::GigaamFixture &fx, const velora_test::GigaamFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// A model file loaded through the library interface with one session of `threads` threads.
using Library = velora_test::LibrarySession;

// Seeded noise of the given length at 16 kHz.
std::vector<float> noise(double seconds, uint32_t seed = 9);

} // namespace gigaam_test
