/*
 * Writes sava fixtures to scratch files, opens them through the library and gives the tests shared
 * models, new sessions and test audio. tiny_model loads what tiny_fixture holds, so a reference
 * built on tiny_fixture reads the same weights as the opened model.
 */
#include "harness.h"

#include <cmath>

#include "support/family_load.h"

namespace sava_test {

velora_status load_fixture(const velora_test::SavaFixture &fx, const velora_test::SavaFixture::Options &o,
                           ModelPtr &out, bool metadata_only) {
    // Emptied before anything is written, so a handle from an earlier load cannot survive a
    // failure in the writing step.
    out.reset();
    return velora_test::load_written(fx, o, "sava.gguf", [&](const std::string &path) {
        return velora_test::load_through_library(path, out, metadata_only);
    });
}

const velora_test::SavaFixture &tiny_fixture() {
    static const velora_test::SavaFixture fx(velora_test::SavaProfile::tiny());
    return fx;
}

const velora::sava::Model &tiny_model() {
    return velora_test::load_once<ModelPtr>([](ModelPtr &m) { load_fixture(tiny_fixture(), {}, m); });
}

TurnPtr new_turn(const velora::sava::Model &model) {
    return velora_test::bound_session<velora::sava::TurnSession>(velora::sava::turn_new_session, model, 1);
}

VadPtr new_vad(const velora::sava::Model &model) {
    return velora_test::bound_session<velora::sava::VadSession>(velora::sava::vad_new_session, model, 1);
}

std::vector<float> audio(const velora::sava::Model &model, int frames, uint32_t seed) {
    const int n = frames * model.hparams.frame_samples;
    const std::vector<float> noise = velora_test::random_values(static_cast<size_t>(n), seed, 0.05f);
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
        // The tone peaks at 0.4 and its pitch follows the seed: seed 7 gives 300 + 40 * 7 = 580
        // Hz.
        pcm[static_cast<size_t>(i)] =
            static_cast<float>(0.4 * envelope * std::sin(2.0 * M_PI * (300.0 + 40.0 * seed) * t)) +
            noise[static_cast<size_t>(i)];
    }
    return pcm;
}

} // namespace sava_test
