/*
 * Turns canary fixtures and GGUF files into loaded models, opens sessions on them and runs clips
 * through the family's run hook. A fixture is first written to a file, whose path then goes
 * through the same header and weights hooks as an existing file. The run overloads end in one call
 * of canary_run, with parameters that start from the library's defaults.
 */
#include "harness.h"

#include <cmath>

#include "arch/canary/canary_run.h"
#include "support/family_load.h"
#include "support/test_clips.h"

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

// Loads on the first call and hands out the same instance afterwards, so callers must copy
// whatever they want to change.
velora::canary::CanaryModel &scripted_model() {
    static ModelPtr m;
    if (m == nullptr) {
        const velora_test::CanaryFixture fx(velora_test::CanaryProfile::compact());
        load_fixture(fx, fx.scripted_hello_world(), m);
    }
    return *m;
}

SessionPtr session(velora::canary::CanaryModel &m, int kv_type, int n_ctx) {
    return velora_test::init_session(velora::canary::canary_init_context, m, 1, kv_type, n_ctx);
}

// The cast is unchecked: s must come from the canary init hook.
velora::canary::CanarySession &as_canary(const SessionPtr &s) {
    return static_cast<velora::canary::CanarySession &>(*s);
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::seeded_clip(n, seed); }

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

// The holder owns the model; out merely points into it and is valid as long as the holder keeps
// it.
velora_status scripted(const velora::canary::CanaryModel *&out, velora_test::CanaryProfile p, ModelPtr &holder) {
    const velora_test::CanaryFixture fx(std::move(p));
    const velora_status st = load_fixture(fx, fx.scripted_hello_world(), holder);
    out = holder.get();
    return st;
}

} // namespace canary_test
