// gigaam weight loading: accepted and refused tensor types, the tensors a zapformer layer without a
// convolution module needs, FiLM names by global layer index, the language tensors and the host copy
// of the head.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using gigaam_test::ModelPtr;
using velora_test::GigaamFixture;
using velora_test::GigaamProfile;
using velora_test::LogCapture;

// Each row overrides the stored type of one tensor. The accepted set follows the tensor's part in
// the model: linear_q loads as F16 but not as Q2_K, the depthwise kernel loads as F16 but not as
// Q8_0, and frontend.window is refused even as F16.
TEST(GigaamLoad, TensorTypesAreCheckedByRole) {
    struct Case {
        const char *tensor;
        ggml_type type;
        bool ok;
    };
    for (const Case &c : {Case{"enc.blocks.0.attn.linear_q.weight", GGML_TYPE_F16, true},
                          Case{"enc.blocks.0.attn.linear_q.weight", GGML_TYPE_Q2_K, false},
                          Case{"frontend.window", GGML_TYPE_F16, false},
                          Case{"enc.blocks.1.conv.depthwise.weight", GGML_TYPE_F16, true},
                          Case{"enc.blocks.1.conv.depthwise.weight", GGML_TYPE_Q8_0, false}}) {
        SCOPED_TRACE(std::string(c.tensor) + " " + ggml_type_name(c.type));
        GigaamFixture::Options o;
        o.types[c.tensor] = c.type;
        ModelPtr m;
        EXPECT_EQ(gigaam_test::load_fixture(GigaamFixture(GigaamProfile::conformer()), o, m),
                  c.ok ? VELORA_OK : VELORA_ERR_GGUF_LOAD);
    }
}

TEST(GigaamLoad, ZapformerLayerWithoutConvolutionNeedsNoConvolutionTensors) {
    const GigaamFixture fx(GigaamProfile::zapformer());
    // The fixture is checked before the load. If it still wrote these tensors, a successful load
    // would not show that the loader can do without them.
    for (const auto &s : fx.tensors())
        EXPECT_EQ(s.name.find("enc.stages.1.layers.0.conv"), std::string::npos) << s.name;
    ModelPtr m;
    ASSERT_EQ(gigaam_test::load_fixture(fx, {}, m), VELORA_OK);
    // An absent optional tensor stays a null pointer. The second feed-forward weight is null for
    // this layer too, while stage 0 still has its depthwise kernel, so the presence is decided per
    // stage and not for the whole model.
    EXPECT_EQ(m->weights.stages[1].layers[0].conv_in_w, nullptr);
    EXPECT_EQ(m->weights.stages[1].layers[0].ff2_in_w, nullptr);
    EXPECT_NE(m->weights.stages[0].layers[0].conv_dw_w, nullptr);
}

TEST(GigaamLoad, FilmPairIsNamedByGlobalLayerIndex) {
    GigaamProfile p = GigaamProfile::zapformer_languages();
    p.stages[0].layers = 2;
    p.stages[1].layers = 4;
    // The total has to follow the stage edits by hand: 2 + 4 = 6.
    p.n_layers = 6;
    // Global layer 3 comes after the two layers of stage 0, so its local index is 3 - 2 = 1 in
    // stage 1. The tensor keeps the global number in its name while the weights are reached by
    // stage and local index.
    p.film_layers = {3};
    const GigaamFixture fx(p);
    ModelPtr m;
    ASSERT_EQ(gigaam_test::load_fixture(fx, {}, m), VELORA_OK);
    EXPECT_NE(m->weights.stages[1].layers[1].film_w, nullptr);
    EXPECT_EQ(m->weights.stages[1].layers[0].film_w, nullptr);
    EXPECT_STREQ(m->weights.stages[1].layers[1].film_w->name, "lang.film.3.weight");
    GigaamFixture::Options o;
    // The weight stays and its bias goes: half a pair is a load failure, and the log has to name
    // the missing half.
    o.omit_tensors = {"lang.film.3.bias"};
    LogCapture log;
    EXPECT_EQ(gigaam_test::load_fixture(fx, o, m), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("lang.film.3.bias"));
}

TEST(GigaamLoad, LanguageTensorsMatchTheMetadata) {
    struct Case {
        const char *name;
        GigaamProfile profile;
        GigaamFixture::Options options;
        const char *message;
    };
    GigaamFixture::Options few_rows, no_bias, stray;
    // The row width 8 comes first in ggml's dimension order, then the row count. The profile has
    // the language slots 0, 1 and 2, so two rows are one short.
    few_rows.shapes["lang.embed.weight"] = {8, 2};
    no_bias.omit_tensors = {"lang.fusion.0.bias"};
    // The added tensor is well formed, with the three rows a language model would need. What is
    // refused is its presence in a file whose metadata has no language conditioning.
    stray.edit = [](velora_test::GgufFixture &f) { f.add_random_tensor("lang.embed.weight", GGML_TYPE_F32, {8, 3}); };
    const std::vector<Case> cases = {
        {"rows", GigaamProfile::zapformer_languages(), few_rows,
         "gigaam: missing or incomplete language embedding or fusion bias"},
        {"bias", GigaamProfile::zapformer_languages(), no_bias,
         "gigaam: missing or incomplete language embedding or fusion bias"},
        {"stray", GigaamProfile::zapformer(), stray,
         "gigaam: language embedding present without conditioning metadata"},
    };
    for (const Case &c : cases) {
        velora_test::expect_load_refused<ModelPtr>(
            c.name, [&](ModelPtr &m) { return gigaam_test::load_fixture(GigaamFixture(c.profile), c.options, m); },
            c.message);
    }
}

TEST(GigaamLoad, LayerCountBeyondTheFileIsRefusedBeforeBinding) {
    GigaamFixture::Options o;
    o.edit = [](velora_test::GgufFixture &f) { f.set_u32("stt.gigaam.encoder.n_layers", 1000000); };
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(gigaam_test::load_fixture(GigaamFixture(GigaamProfile::conformer()), o, m), VELORA_ERR_GGUF_LOAD);
    // A missing tensor returns the same status, so the logged count is what shows that the layer
    // number itself was refused.
    EXPECT_TRUE(log.contains("stt.gigaam.encoder.n_layers=1000000 needs"));
}

TEST(GigaamLoad, F16HeadArrivesOnTheHostAsItsValues) {
    GigaamFixture::Options o;
    o.types["head.ctc.weight"] = GGML_TYPE_F16;
    const GigaamFixture fx(GigaamProfile::conformer("ctc"));
    ModelPtr m;
    ASSERT_EQ(gigaam_test::load_fixture(fx, o, m), VELORA_OK);
    const std::vector<float> want = fx.values("head.ctc.weight");
    ASSERT_EQ(m->host.ctc_w.size(), want.size());
    // The expected values take the same trip from float to half and back. Widening a half is
    // exact, so equality can be tested without a tolerance.
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(m->host.ctc_w[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(want[i]))) << i;
    // The blank is the last id, and the fixture's vocabulary size counts it.
    EXPECT_EQ(m->host.ctc_blank, fx.vocab() - 1);
}

} // namespace
