/*
 * Gives the family's tests one shared route into loading, session setup, running and input. Loads
 * from a path and from a written fixture meet in the same load_header and load_weights pair, and a
 * model loaded that way becomes a session through the init hook. Library runs go through the
 * public velora_run on an already open session.
 */
#include "harness.h"

#include "support/family_load.h"

namespace granite5_ctc_test {

namespace g5 = velora::granite5_ctc;

velora_status load_file(const std::string &path, ModelPtr &out) {
    return velora_test::load_through_hooks(path, out, false, nullptr, g5::load_header, g5::load_weights);
}

velora_status load_fixture(const velora_test::Granite5CtcFixture &fx, const velora_test::Granite5CtcFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf", [&](const std::string &path) {
        return velora_test::load_through_hooks(path, out, header_only, nullptr, g5::load_header, g5::load_weights);
    });
}

SessionPtr session_of(g5::Granite5CtcModel &m, int threads) {
    velora_session_params p;
    velora_session_params_init(&p);
    p.n_threads = threads;
    velora_session *s = nullptr;
    if (g5::init_context(&m, &p, &s) != VELORA_OK) return nullptr;
    return SessionPtr(static_cast<g5::Granite5CtcSession *>(s));
}

velora_status Library::run(const std::vector<float> &pcm) {
    velora_run_params p;
    velora_run_params_init(&p);
    return velora_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

std::string Library::text() const {
    // Building a std::string from a null pointer is undefined, so a null text reads as empty.
    const char *t = velora_full_text(session);
    return t != nullptr ? t : "";
}

std::vector<float> noise(double seconds, uint32_t seed) {
    return velora_test::random_values(static_cast<size_t>(seconds * 16000), seed, 0.3f);
}

} // namespace granite5_ctc_test
