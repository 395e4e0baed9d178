/*
 * Joins the family's header and weight hooks to the shared loading helpers, so a test gets from a
 * fixture to a loaded model in one call. load_fixture hands load to the file writer as the
 * callback that receives the scratch path, and compact_model takes the same route with default
 * options. The signal generator stands apart and needs no model.
 */
#include "harness.h"

#include <cmath>

#include "arch.h"
#include "support/family_load.h"

namespace sortformer_test {

using velora::sortformer::SortformerModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::sortformer::sortformer_load_header,
                                           velora::sortformer::sortformer_load_weights);
}

velora_status load_fixture(const velora_test::SortformerFixture &fx, const velora_test::SortformerFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "s.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

const velora_test::SortformerFixture &compact_fixture() {
    return velora_test::compact_fixture<velora_test::SortformerFixture, velora_test::SortformerProfile>();
}

SortformerModel &compact_model() {
    return velora_test::load_once<ModelPtr>([](ModelPtr &m) { load_fixture(compact_fixture(), {}, m); });
}

std::vector<float> speech_like(double seconds, uint32_t seed) {
    const size_t n = static_cast<size_t>(seconds * 16000.0);
    std::vector<float> pcm = velora_test::random_values(n, seed, 0.1f);
    // The 180 Hz tone has three times the noise scale, 0.3 against 0.1, and half a second gives
    // 8000 samples.
    for (size_t i = 0; i < n; ++i)
        pcm[i] += 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 180.0 * static_cast<double>(i) / 16000.0));
    return pcm;
}

} // namespace sortformer_test
