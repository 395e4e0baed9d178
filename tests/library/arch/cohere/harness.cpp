/*
 * Turns fixture descriptions into loaded models, sessions and runs by passing the cohere hooks to
 * the shared test support. A fixture is written to a GGUF file and read back through the header
 * and weight hooks, so tests take the same loading path as a real model file. Sessions then refer
 * to a model that the caller, or the static below, keeps alive.
 */
#include "harness.h"

#include <cmath>

#include "arch/cohere/cohere_run.h"
#include "support/family_load.h"
#include "support/test_clips.h"

namespace cohere_test {

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::cohere::cohere_load_header,
                                           velora::cohere::cohere_load_weights);
}

velora_status load_fixture(const velora_test::CohereFixture &fx, const velora_test::CohereFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "cohere.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

velora::cohere::CohereModel &scripted_model() {
    // Kept until the process ends and shared by its callers: a change to this model would reach
    // later tests.
    static ModelPtr m;
    if (m == nullptr) {
        const velora_test::CohereFixture fx(velora_test::CohereProfile::compact());
        load_fixture(fx, fx.scripted_hello_world(), m);
    }
    return *m;
}

SessionPtr session(velora::cohere::CohereModel &m, int kv_type, int n_ctx) {
    return velora_test::init_session(velora::cohere::cohere_init_context, m, 1, kv_type, n_ctx);
}

velora::cohere::CohereSession &as_cohere(const SessionPtr &s) {
    // An unchecked downcast: the session must come from the cohere init hook, as those of
    // session() do.
    return static_cast<velora::cohere::CohereSession &>(*s);
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::seeded_clip(n, seed); }

velora_status run(velora_session *s, const std::vector<float> &pcm, const char *language) {
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.language = language;
    return velora::cohere::cohere_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
}

} // namespace cohere_test
