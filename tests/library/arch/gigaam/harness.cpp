/*
 * Loads gigaam models for the tests by handing the family's load_header and load_weights to the
 * shared loaders, from a given path or from a fixture written out first, and makes seeded noise as
 * audio.
 */
#include "harness.h"

#include "support/family_load.h"

namespace gigaam_test {

velora_status load_file(const std::string &path, ModelPtr &out) {
    return velora_test::load_through_hooks(path, out, false, nullptr, velora::gigaam::load_header,
                                           velora::gigaam::load_weights);
}

velora_status load_fixture(const velora_test::GigaamFixture &fx, const velora_test::GigaamFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "g.gguf", [&](const std::string &path) {
        return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::gigaam::load_header,
                                               velora::gigaam::load_weights);
    });
}

std::vector<float> noise(double seconds, uint32_t seed) {
    // The sample count is cut to a whole number: 2.0 s gives 32000.
    return velora_test::random_values(static_cast<size_t>(seconds * 16000), seed, 0.3f);
}

} // namespace gigaam_test
