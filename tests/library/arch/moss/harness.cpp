/*
 * Binds the shared test helpers to this family's hooks and types. A fixture is written to
 * "m.gguf", then goes through the same load() as a ready path, and sessions and clips are built by
 * helpers too.
 */
#include "harness.h"

#include "arch.h"
#include "support/family_load.h"
#include "support/test_clips.h"

namespace moss_test {

using velora::moss::MossModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::moss::load_header,
                                           velora::moss::load_weights);
}

velora_status load_fixture(const velora_test::MossFixture &fx, const velora_test::MossFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

SessionPtr session(MossModel &m, int kv_type, int n_ctx) {
    return velora_test::one_thread_session<SessionPtr>(velora::moss::init_context, m, kv_type, n_ctx);
}

// Unchecked downcast: pass only a non-null session made by session() on a moss model.
velora::moss::MossSession &ms(const SessionPtr &s) { return static_cast<velora::moss::MossSession &>(*s); }

std::vector<float> clip(int n, uint32_t seed) { return velora_test::slow_sine_in_uniform_noise(n, seed); }

} // namespace moss_test
