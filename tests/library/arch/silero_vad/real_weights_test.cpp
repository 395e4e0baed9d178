// The maker's Silero VAD v5 and v6 (its ONNX files, converted by tools/convert silero_vad into the model
// cache by tools/fetch-model): on a LibriVox clip with 1 s of silence before and after, the speech
// probabilities of every frame agree with onnxruntime on the ONNX file (golden values in
// tests/reference/real/silero.txt, written by tools/reference/real_weights_case.py), no frame's decision
// at 0.5 differs, and speech is marked where the clip speaks and nowhere in the silence. Skipped when
// the model or the clip is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "harness.h"
#include "support/real_weights.h"
#include "support/reference_case.h"

namespace {

const char k_clip[] = "sense_and_sensibility_01_austen_64kb-0880";

std::vector<float> golden_probs(const std::string &version) {
    return velora_test::labelled_values<float>(std::string(VELORA_TESTS_SOURCE_DIR) + "/reference/real/silero.txt",
                                               version);
}

class SileroRealWeights : public ::testing::TestWithParam<const char *> {};

TEST_P(SileroRealWeights, SpeechProbabilitiesMatchOnnxruntimeAndMarkTheSpokenPart) {
    const std::string version = GetParam();
    const std::string path = velora_test::real_model(version == "v5" ? "silero-vad-v5" : "silero-vad");
    if (path.empty()) GTEST_SKIP() << "no Silero VAD " << version << " in the model cache (tools/fetch-model)";
    const auto clips = velora_test::librivox_clips();
    const auto clip = std::find_if(clips.begin(), clips.end(), [](const auto &c) { return c.id == k_clip; });
    if (clip == clips.end()) GTEST_SKIP() << "no LibriVox clips (Debian's pocketsphinx-testdata)";
    silero_test::ModelPtr m;
    ASSERT_EQ(silero_test::load(path, m), VELORA_OK);

    std::vector<float> pcm(16000, 0.0f);
    pcm.insert(pcm.end(), clip->pcm.begin(), clip->pcm.end());
    pcm.insert(pcm.end(), 16000, 0.0f);
    auto s = silero_test::new_session(*m);
    std::vector<float> probs;
    ASSERT_EQ(silero_test::score(*s, pcm, probs), VELORA_OK);
    const std::vector<float> want = golden_probs(version);
    ASSERT_EQ(probs.size(), want.size());

    double worst = 0;
    int flips = 0;
    for (size_t i = 0; i < probs.size(); ++i) {
        worst = std::max(worst, std::fabs(double(probs[i]) - want[i]));
        flips += (probs[i] > 0.5f) != (want[i] > 0.5f);
    }
    std::printf("silero %s: %zu frames, largest difference %.2e, %d decisions differ\n", version.c_str(), probs.size(),
                worst, flips);
    EXPECT_LT(worst, 1e-3);
    EXPECT_EQ(flips, 0);

    // 512-sample frames: the clip covers frames 31 to 124; the silence before and after is no speech,
    // and most of the clip is.
    const size_t frame = 512, first = 16000 / frame + 1, last = (16000 + clip->pcm.size()) / frame;
    int marked = 0;
    for (size_t i = 0; i < probs.size(); ++i) {
        if (i >= first && i < last)
            marked += probs[i] > 0.5f;
        else
            EXPECT_LT(probs[i], 0.5f) << "frame " << i << " in the silence";
    }
    EXPECT_GE(marked, static_cast<int>(2 * (last - first) / 3)) << marked << " of " << last - first << " frames";
}

INSTANTIATE_TEST_SUITE_P(Versions, SileroRealWeights, ::testing::Values("v5", "v6"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
