#include "harness.h"

#include "arch/voxtral/run_parts.h"
#include "support/family_load.h"
#include "support/test_clips.h"

namespace voxtral_test {

namespace vx = velora::voxtral;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, vx::load_header, vx::load_weights);
}

velora_status load_fixture(const VoxtralFixture &fx, const VoxtralFixture::Options &o, ModelPtr &out,
                           bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

ModelPtr loaded(const VoxtralFixture &fx, const VoxtralFixture::Options &o) {
    ModelPtr m;
    if (load_fixture(fx, o, m) != VELORA_OK) return nullptr;
    return m;
}

SessionPtr session(vx::VoxtralModel &m, int kv_type, int n_ctx) {
    return velora_test::one_thread_session<SessionPtr>(vx::init_context, m, kv_type, n_ctx);
}

vx::VoxtralSession &vs(const SessionPtr &s) { return static_cast<vx::VoxtralSession &>(*s); }

velora_status run(const SessionPtr &s, const std::vector<float> &pcm, const velora_run_params *p) {
    s->clear_result();
    return vx::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), p);
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::slow_sine_in_uniform_noise(n, seed); }

} // namespace voxtral_test
