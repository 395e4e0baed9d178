// Loading granite_speech5_ctc fixtures through the family's hooks and through the library interface,
// for the family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "arch/granite5_ctc/granite5_ctc_session.h"
#include "fixtures/granite5_ctc/granite5_ctc_fixture.h"
#include "support/library_session.h"
#include "velora.h"

namespace granite5_ctc_test {

using ModelPtr = std::unique_ptr<velora::granite5_ctc::Granite5CtcModel>;
using SessionPtr = std::unique_ptr<velora::granite5_ctc::Granite5CtcSession>;

// load_header, then load_weights; the model is kept only when both succeed.
velora_status load_file(const std::string &path, ModelPtr &out);

// The same for a fixture written to a scratch file (load_header only when header_only).
velora_status load_fixture(const velora_test::Granite5CtcFixture &fx, const velora_test::Granite5CtcFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// A session of a loaded model through the init-context hook, `threads` threads.
SessionPtr session_of(velora::granite5_ctc::Granite5CtcModel &m, int threads = 2);

// A model file loaded through the library interface with one session.
struct Library : velora_test::LibrarySession {
    velora_status run(const std::vector<float> &pcm);
    std::string text() const;
};

// Seeded noise of the given length at 16 kHz.
std::vector<float> noise(double seconds, uint32_t seed = 9);

} // namespace granite5_ctc_test
