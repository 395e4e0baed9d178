/*
 * Thin adapters that bind the shared test helpers to this family's hooks: a fixture is written to
 * a file, loaded by path through load_header and load_weights, and the resulting model is then
 * given to init_context for a session.
 */
#include "harness.h"

#include "arch.h"
#include "support/family_load.h"
#include "support/test_clips.h"

namespace qwen3_asr_test {

using velora::qwen3_asr::QwenAsrModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::qwen3_asr::load_header,
                                           velora::qwen3_asr::load_weights);
}

velora_status load_fixture(const velora_test::Qwen3AsrFixture &fx, const velora_test::Qwen3AsrFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    // The lambda captures out by reference, so the model reaches the caller through it.
    return velora_test::load_written(fx, o, "m.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

SessionPtr session(QwenAsrModel &m, int kv_type, int n_ctx) {
    return velora_test::one_thread_session<SessionPtr>(velora::qwen3_asr::init_context, m, kv_type, n_ctx);
}

velora::qwen3_asr::QwenAsrSession &qs(const SessionPtr &s) {
    // The cast is unchecked: s must be non-null and come from session().
    return static_cast<velora::qwen3_asr::QwenAsrSession &>(*s);
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::slow_sine_in_uniform_noise(n, seed); }

} // namespace qwen3_asr_test
