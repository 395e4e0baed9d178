/*
 * Binds the shared test helpers to the sensevoice hooks. A fixture is written to a file, whose
 * path goes through load to the header and weights hooks; a session is then made from the loaded
 * model. The clip and run-parameter helpers pass straight through and keep no state.
 */
#include "harness.h"

#include "support/family_load.h"
#include "support/test_clips.h"

namespace sensevoice_test {

namespace sv = velora::sensevoice;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, sv::load_header, sv::load_weights);
}

velora_status load_fixture(const SenseVoiceFixture &fx, const SenseVoiceFixture::Options &o, ModelPtr &out,
                           bool header_only) {
    return velora_test::load_written(fx, o, "sv.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

SessionPtr session(sv::SenseVoiceModel &m) { return velora_test::one_thread_session<SessionPtr>(sv::init_context, m); }

std::vector<float> clip(int n, uint32_t seed) { return velora_test::tone_in_gaussian_noise(n, seed); }

velora_run_params run_params(const char *language) { return velora_test::run_params_in(language); }

} // namespace sensevoice_test
