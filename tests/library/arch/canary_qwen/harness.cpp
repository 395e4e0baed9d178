/*
 * Binds the shared test helpers to this family's hooks, so that the tests load models and open
 * sessions through the same entry points as the library. A fixture is written to a model file
 * first and then goes through load, and the session is opened on the model that comes out.
 */
#include "harness.h"

#include "support/family_load.h"
#include "support/test_clips.h"

namespace canary_qwen_test {

using velora::canary_qwen::CanaryQwenModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::canary_qwen::load_header,
                                           velora::canary_qwen::load_weights);
}

velora_status load_fixture(const velora_test::CanaryQwenFixture &fx, const velora_test::CanaryQwenFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

const velora_test::CanaryQwenFixture &fixture() {
    return velora_test::compact_fixture<velora_test::CanaryQwenFixture, velora_test::CanaryQwenProfile>();
}

SessionPtr session(CanaryQwenModel &m, int kv_type, int n_ctx) {
    return velora_test::init_session(velora::canary_qwen::init_context, m, 1, kv_type, n_ctx);
}

// The cast is unchecked: it holds for sessions made by session() above, and not for those of
// another family.
velora::canary_qwen::CanaryQwenSession &cs(const SessionPtr &s) {
    return static_cast<velora::canary_qwen::CanaryQwenSession &>(*s);
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::slow_sine_in_uniform_noise(n, seed); }

} // namespace canary_qwen_test
