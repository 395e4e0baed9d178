/*
 * Binds the shared test loaders to this family's hooks and types. A fixture is written to a file
 * by load_written, its path goes to load, and load runs the header hook and, unless only the
 * header is wanted, the weight hook. compact_model takes the same path once and keeps the result.
 */
#include "harness.h"

#include "support/family_load.h"
#include "support/speech_like.h"

namespace nemotron3_test {

using velora::nemotron3_diar::Nemotron3DiarModel;
using velora::nemotron3_diar::Nemotron3DiarSession;

velora_status load(const std::string &path, ModelPtr &out, bool header_only, const velora_model_load_params *params) {
    return velora_test::load_through_hooks(path, out, header_only, params, velora::nemotron3_diar::load_header,
                                           velora::nemotron3_diar::load_weights);
}

velora_status load_fixture(const velora_test::Nemotron3Fixture &fx, const velora_test::Nemotron3Fixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "n3.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

// Callers share this one object, so a test that needs other keys, tensor types or environment
// switches loads its own through load_fixture.
Nemotron3DiarModel &compact_model() {
    return velora_test::load_once<ModelPtr>([](ModelPtr &m) {
        load_fixture(velora_test::Nemotron3Fixture(velora_test::Nemotron3Profile::compact()), {}, m);
    });
}

SessionPtr new_session(const Nemotron3DiarModel &model) {
    return velora_test::bound_session<Nemotron3DiarSession>(velora::nemotron3_diar::diarize_new_session, model, 1);
}

std::vector<float> speech_like(double seconds, uint32_t seed) { return velora_test::speech_like(seconds, seed); }

} // namespace nemotron3_test
