// The encoder and head graph against the double-precision host network on the fixture's weights,
// in F32 and in narrower storage, with and without flash attention.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "harness.h"
#include "host_reference.h"
#include "support/scoped_env.h"

namespace {

using velora_test::SmartTurnFixture;
using velora_test::SmartTurnProfile;

// Each difference is divided by 1 + |want|, so it counts as absolute near zero and as relative for
// large values: 9.01 against 9 gives 0.01 / 10 = 0.001. A size mismatch yields INFINITY, which
// fails every EXPECT_LT bound instead of comparing a common prefix.
double max_error(const std::vector<float> &got, const std::vector<double> &want) {
    if (got.size() != want.size()) return INFINITY;
    double e = 0.0;
    for (size_t i = 0; i < got.size(); ++i)
        e = std::max(e, std::fabs(got[i] - want[i]) / (1.0 + std::fabs(want[i])));
    return e;
}

// The window's mel as the session computed it for a clip.
std::vector<float> mel_of_clip(const velora::smart_turn::Model &m, const std::vector<float> &pcm, float &prob) {
    auto s = smart_turn_test::new_session(m);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_EQ(smart_turn_test::score(*s, pcm, prob), VELORA_OK);
    return s->mel_frames;
}

TEST(SmartTurnGraph, EveryStageMatchesTheHostNetwork) {
    const auto &fx = smart_turn_test::tiny_fixture();
    const auto &m = smart_turn_test::tiny_model();
    float scored = 0.0f;
    const std::vector<float> mel = mel_of_clip(m, smart_turn_test::audio(9600), scored);
    // 100 frames of 16 mel bins. The size is checked first because the host network indexes the
    // mel by the profile's dimensions, not by the vector's length.
    ASSERT_EQ(mel.size(), static_cast<size_t>(100 * 16));
    const auto got = smart_turn_test::compute_stages(m, mel);
    // compute_stages returns an empty map on failure, and the at() calls below would then throw.
    ASSERT_FALSE(got.empty());
    const smart_turn_test::HostStages want = smart_turn_test::host_forward(fx, mel);
    EXPECT_LT(max_error(got.at("enc.final"), want.encoder), 2e-4);
    EXPECT_LT(max_error(got.at("head.pool_weights"), want.pool_weights), 1e-5);
    EXPECT_LT(max_error(got.at("head.pooled"), want.pooled), 1e-4);
    EXPECT_NEAR(got.at("head.logit")[0], want.logit, 1e-4);
    EXPECT_NEAR(got.at("head.prob")[0], want.prob, 1e-5);
    // This probability came from score_clip, the ones above from a graph built by compute_stages;
    // both must meet the same host value.
    EXPECT_NEAR(scored, want.prob, 1e-5);
    // The pooling weights are a distribution over the 50 encoder frames.
    double sum = 0.0;
    for (const float w : got.at("head.pool_weights"))
        sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST(SmartTurnGraph, NarrowStorageAndFlashStayNearTheHostNetwork) {
    const auto &fx = smart_turn_test::tiny_fixture();
    struct Case {
        const char *label;
        ggml_type type;
        bool flash;
        double tolerance;
    } const cases[] = {{"f16", GGML_TYPE_F16, false, 2e-3},
                       {"q8_0", GGML_TYPE_Q8_0, false, 2e-2},
                       {"flash", GGML_TYPE_F32, true, 1e-4}};
    const std::vector<float> pcm = smart_turn_test::audio(14000, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SmartTurnFixture::Options o;
        // Every matrix whose rows the type can hold; the convolutions take F16 at most.
        for (const velora_test::FixtureTensorSpec &t : fx.tensors()) {
            // rfind with position 0 is a prefix test. Bias vectors and the three-dimensional
            // convolution kernels drop out on rank and keep the fixture's default type.
            if (t.ne.size() != 2 || t.name.rfind("frontend.", 0) == 0 || t.name == "enc.pos_emb.weight") continue;
            // Q8_0 packs a row in blocks of 32 values, so a matrix with rows of, say, 48 values
            // keeps its default type.
            if (c.type == GGML_TYPE_Q8_0 && t.ne[0] % 32 != 0) continue;
            o.types[t.name] = c.type;
        }
        std::unique_ptr<velora_test::ScopedEnv> force;
        // Set before the load, since encoder_flash is checked on the freshly loaded model, and
        // held until the end of this iteration so that scoring runs under it too.
        if (c.flash) force = std::make_unique<velora_test::ScopedEnv>("VELORA_FORCE_FLASH", "1");
        smart_turn_test::ModelPtr m;
        ASSERT_EQ(smart_turn_test::load_fixture(fx, o, m), VELORA_OK);
        EXPECT_EQ(m->encoder_flash, c.flash);
        float p = 0.0f;
        const std::vector<float> mel = mel_of_clip(*m, pcm, p);
        // The host network reads the fixture's float values, not the narrowed ones, and takes the
        // session's own mel. The difference therefore comes from the encoder and head, not from
        // the mel front end.
        EXPECT_NEAR(p, smart_turn_test::host_forward(fx, mel).prob, c.tolerance);
    }
}

} // namespace
