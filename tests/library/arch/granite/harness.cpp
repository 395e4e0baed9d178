#include "harness.h"

#include <cmath>

#include "arch.h"
#include "support/family_load.h"
#include "support/test_clips.h"

namespace granite_test {

using velora::granite::GraniteModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::granite::load_header,
                                           velora::granite::load_weights);
}

velora_status load_fixture(const velora_test::GraniteFixture &fx, const velora_test::GraniteFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

ModelPtr hello() {
    static const velora_test::GraniteFixture fx(velora_test::GraniteProfile::compact());
    ModelPtr m;
    if (load_fixture(fx, fx.scripted_hello(), m) != VELORA_OK) return nullptr;
    return m;
}

SessionPtr session(GraniteModel &m, int n_ctx) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    velora_session *s = nullptr;
    if (velora::granite::init_context(&m, &sp, &s) != VELORA_OK) return nullptr;
    return SessionPtr(s);
}

velora::granite::GraniteSession &gs(const SessionPtr &s) { return static_cast<velora::granite::GraniteSession &>(*s); }

velora_run_params params() {
    velora_run_params p;
    velora_run_params_init(&p);
    return p;
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::slow_sine_in_uniform_noise(n, seed); }

} // namespace granite_test
