#include "harness.h"

#include <cmath>

#include "arch/canary/canary_run.h"
#include "support/family_load.h"

namespace canary_test {

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::canary::canary_load_header,
                                           velora::canary::canary_load_weights);
}

velora_status load_fixture(const velora_test::CanaryFixture &fx, const velora_test::CanaryFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "canary.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

velora::canary::CanaryModel &scripted_model() {
    static ModelPtr m;
    if (m == nullptr) {
        const velora_test::CanaryFixture fx(velora_test::CanaryProfile::compact());
        load_fixture(fx, fx.scripted_hello_world(), m);
    }
    return *m;
}

SessionPtr session(velora::canary::CanaryModel &m, int kv_type, int n_ctx) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = kv_type;
    sp.n_ctx = n_ctx;
    velora_session *s = nullptr;
    if (velora::canary::canary_init_context(&m, &sp, &s) != VELORA_OK) return nullptr;
    return SessionPtr(s);
}

velora::canary::CanarySession &as_canary(const SessionPtr &s) {
    return static_cast<velora::canary::CanarySession &>(*s);
}

std::vector<float> clip(int n, uint32_t seed) {
    std::vector<float> pcm(static_cast<size_t>(n));
    uint32_t x = seed * 2654435761u + 1u;
    for (int i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const float noise = static_cast<float>((x >> 8) & 0xFFFF) / 65535.0f - 0.5f;
        pcm[static_cast<size_t>(i)] =
            0.3f * std::sin(0.02f * static_cast<float>(i) * static_cast<float>(seed % 7 + 1)) + 0.1f * noise;
    }
    return pcm;
}

velora_run_params params(const char *language) {
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.language = language;
    return rp;
}

velora_status run(velora_session *s, const std::vector<float> &pcm, const char *language) {
    return run(s, pcm, params(language));
}

velora_status run(velora_session *s, const std::vector<float> &pcm, const velora_run_params &rp) {
    return velora::canary::canary_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
}

velora_status scripted(const velora::canary::CanaryModel *&out, velora_test::CanaryProfile p, ModelPtr &holder) {
    const velora_test::CanaryFixture fx(std::move(p));
    const velora_status st = load_fixture(fx, fx.scripted_hello_world(), holder);
    out = holder.get();
    return st;
}

std::vector<float> get_f32(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

} // namespace canary_test
