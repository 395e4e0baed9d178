#include "harness.h"

#include <cmath>
#include <random>

#include "support/family_load.h"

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
    static const velora_test::CanaryQwenFixture fx(velora_test::CanaryQwenProfile::compact());
    return fx;
}

SessionPtr session(CanaryQwenModel &m, int kv_type, int n_ctx) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = kv_type;
    sp.n_ctx = n_ctx;
    velora_session *s = nullptr;
    if (velora::canary_qwen::init_context(&m, &sp, &s) != VELORA_OK) return nullptr;
    return SessionPtr(s);
}

velora::canary_qwen::CanaryQwenSession &cs(const SessionPtr &s) {
    return static_cast<velora::canary_qwen::CanaryQwenSession &>(*s);
}

std::vector<float> clip(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + noise(rng);
    return v;
}

} // namespace canary_qwen_test
