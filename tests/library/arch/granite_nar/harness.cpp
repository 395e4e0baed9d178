/*
 * Ties the shared test helpers to this model family: loads go through its own header and weight
 * hooks, and a fixture is first written to a file whose path is then handed to load(). From the
 * loaded model session() makes a one-thread session, and ns() opens that up for the family's own
 * fields. The read functions copy tensors into host vectors once a graph has been computed.
 */
#include "harness.h"

#include "arch.h"
#include "support/family_load.h"
#include "support/tensor_io.h"
#include "support/test_clips.h"

namespace granite_nar_test {

using velora::granite_nar::GraniteNarModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::granite_nar::load_header,
                                           velora::granite_nar::load_weights);
}

velora_status load_fixture(const velora_test::GraniteNarFixture &fx, const velora_test::GraniteNarFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

ModelPtr hello() {
    const velora_test::GraniteNarFixture &fx =
        velora_test::compact_fixture<velora_test::GraniteNarFixture, velora_test::GraniteNarProfile>();
    return velora_test::loaded_or_null<ModelPtr>([&](ModelPtr &m) { return load_fixture(fx, fx.scripted_hello(), m); });
}

SessionPtr session(GraniteNarModel &m, int n_ctx) {
    return velora_test::one_thread_session<SessionPtr>(velora::granite_nar::init_context, m, 0, n_ctx);
}

// The cast is unchecked, so s must be non-null and come from session() above.
velora::granite_nar::GraniteNarSession &ns(const SessionPtr &s) {
    return static_cast<velora::granite_nar::GraniteNarSession &>(*s);
}

velora_run_params params() { return velora_test::run_params_in(nullptr); }

std::vector<float> read_values(const ggml_tensor *t) { return velora_test::get_f32(t); }

// Reads four bytes for each element, so the tensor must be I32.
std::vector<int32_t> read_ids(const ggml_tensor *t) {
    std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
    return v;
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::slow_sine_in_uniform_noise(n, seed); }

} // namespace granite_nar_test
