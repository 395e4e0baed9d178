/*
 * Opens silero_vad models through the library's loader and drives scoring sessions on them. Both
 * seeded models come from load_fixture, which hands the written file to load, so they take the
 * same path as a refusal test. The fixtures and models are shared within the process, while
 * new_session gives each caller its own recurrent state.
 */
#include "harness.h"

#include <cmath>

#include "support/family_load.h"

namespace silero_test {

using velora::silero_vad::Model;
using velora_test::SileroFixture;
using velora_test::SileroProfile;

velora_status load(const std::string &path, ModelPtr &out, bool metadata_only) {
    return velora_test::load_through_library(path, out, metadata_only);
}

velora_status load_fixture(const SileroFixture &fx, const SileroFixture::Options &o, ModelPtr &out,
                           bool metadata_only) {
    return velora_test::load_written(fx, o, "vad.gguf",
                                     [&](const std::string &path) { return load(path, out, metadata_only); });
}

const SileroFixture &tiny_fixture() {
    static const SileroFixture fx(SileroProfile::tiny());
    return fx;
}

const Model &tiny_model() {
    return velora_test::load_once<ModelPtr>([](ModelPtr &m) { load_fixture(tiny_fixture(), {}, m); });
}

const SileroFixture &standard_fixture() {
    static const SileroFixture fx(SileroProfile::standard());
    return fx;
}

const Model &standard_model() {
    return velora_test::load_once<ModelPtr>([](ModelPtr &m) { load_fixture(standard_fixture(), {}, m); });
}

SessionPtr new_session(const Model &model) {
    SessionPtr s =
        velora_test::bound_session<velora::silero_vad::Session>(velora::silero_vad::k_vad_ops.new_session, model, 1);
    velora::silero_vad::k_vad_ops.reset(s.get());
    return s;
}

std::vector<float> audio(const Model &model, int frames, uint32_t seed) {
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(model.hparams.frame_samples);
    std::vector<float> noise = velora_test::random_values(n, seed, 0.6f);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        // Loud and quiet stretches alternate in runs of 1500 samples: of each 4500, samples 1500
        // to 2999 carry the full noise and the rest 2% of it.
        const bool burst = (i / 1500) % 3 == 1;
        pcm[i] =
            0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(i))) + (burst ? noise[i] : 0.02f * noise[i]);
    }
    return pcm;
}

velora_status score(velora::silero_vad::Session &s, const std::vector<float> &pcm, std::vector<float> &probs) {
    const auto &model = static_cast<const Model &>(*s.model);
    // Integer division drops a trailing partial frame: 1000 samples at 512 per frame score one
    // frame.
    const int64_t frames = static_cast<int64_t>(pcm.size()) / model.hparams.frame_samples;
    // -1 is no probability, so a frame the call leaves unwritten stays visible to the test.
    probs.assign(static_cast<size_t>(frames), -1.0f);
    return velora::silero_vad::k_vad_ops.score(&s, pcm.data(), frames, probs.data());
}

} // namespace silero_test
