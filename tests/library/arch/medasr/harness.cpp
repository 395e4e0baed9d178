/*
 * Both loaders hand the medasr header and weight hooks to the shared load_through_hooks; the
 * fixture loader does so inside a callback that receives the path of the written file.
 */
#include "harness.h"

#include "support/family_load.h"

namespace medasr_test {

velora_status load_file(const std::string &path, ModelPtr &out) {
    return velora_test::load_through_hooks(path, out, false, nullptr, velora::medasr::load_header,
                                           velora::medasr::load_weights);
}

velora_status load_fixture(const velora_test::MedAsrFixture &fx, const velora_test::MedAsrFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf", [&](const std::string &path) {
        return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::medasr::load_header,
                                               velora::medasr::load_weights);
    });
}

// The product is cut to a whole sample count, so 0.01 s gives 160 values, and equal arguments ask
// for the same seeded sequence.
std::vector<float> noise(double seconds, uint32_t seed) {
    return velora_test::random_values(static_cast<size_t>(seconds * 16000), seed, 0.3f);
}

} // namespace medasr_test
