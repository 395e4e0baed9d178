#include "harness.h"

#include <cmath>
#include <random>

#include "support/family_load.h"

namespace funasr_test {

namespace fn = velora::funasr_nano;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, fn::load_header, fn::load_weights);
}

velora_status load_fixture(const FunAsrNanoFixture &fx, const FunAsrNanoFixture::Options &o, ModelPtr &out,
                           bool header_only) {
    return velora_test::load_written(fx, o, "fn.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

SessionPtr session(fn::FunAsrNanoModel &m, int32_t n_ctx, int32_t kv_type) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = 1;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    velora_session *s = nullptr;
    if (fn::init_context(&m, &sp, &s) != VELORA_OK) return nullptr;
    return SessionPtr(static_cast<fn::FunAsrNanoSession *>(s));
}

std::vector<float> clip(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * i / 16000.0f) + noise(rng);
    return v;
}

velora_run_params run_params(const char *language) {
    velora_run_params p;
    velora_run_params_init(&p);
    p.language = language;
    return p;
}

} // namespace funasr_test
