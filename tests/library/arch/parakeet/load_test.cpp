// Loading parakeet models: capabilities and features per head, the weight catalog's refusals, the
// batch-norm fold, pointwise promotion on the CPU, host decoder weights and the session hook.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/stream.h"
#include "harness.h"
#include "support/batch_norm_fold.h"
#include "support/log_capture.h"

namespace {

using parakeet_test::ModelPtr;
using velora::parakeet::ParakeetModel;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::ParakeetFixture;
using velora_test::ParakeetProfile;

// Builds a throwaway fixture from the profile, applies the options and loads it into m, handing
// the status back unasserted so that the refusal tests can expect an error. With header_only the
// load ends before the weights: a file whose diarizer flag lacks its tensors passes that way and
// fails the full load. Tests that compare stored values keep a fixture of their own, since this
// one is gone when the call returns.
velora_status load_profile(const ParakeetProfile &p, const ParakeetFixture::Options &o, ModelPtr &m,
                           bool header_only = false) {
    return parakeet_test::load_fixture(ParakeetFixture(p), o, m, header_only);
}

TEST(ParakeetLoad, HeadsSetCapabilitiesAndFeatures) {
    struct Case {
        const char *head;
        bool vocabulary;
    };
    // The flag says whether the head takes a custom vocabulary: the two transducer heads do, CTC
    // does not. Everything else checked in the loop must hold for all three heads.
    for (const Case &c : {Case{"tdt", true}, Case{"rnnt", true}, Case{"ctc", false}}) {
        SCOPED_TRACE(c.head);
        ModelPtr m;
        ASSERT_EQ(load_profile(ParakeetProfile::compact(c.head), {}, m), VELORA_OK);
        EXPECT_EQ(m->variant, std::string("fixture-") + c.head);
        EXPECT_EQ(m->caps.sample_rate, 16000);
        EXPECT_FALSE(m->caps.translate);
        EXPECT_FALSE(m->caps.streaming);
        EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_TOKEN);
        EXPECT_NE(m->features & 8u, 0u);
        EXPECT_EQ((m->features & VELORA_FEATURE_VOCABULARY) != 0, c.vocabulary);
        // One mask, two bits: a zero result means that neither is set.
        EXPECT_EQ(m->features & (4u | VELORA_FEATURE_DIARIZATION), 0u);
        EXPECT_FALSE(m->backend_name.empty());
        // The compact profile has two encoder blocks. The promotion test below relies on this when
        // it expects four converted weights.
        EXPECT_EQ(m->weights.blocks.size(), 2u);
    }
}

TEST(ParakeetLoad, DefaultVariantAndLanguages) {
    ParakeetFixture::Options o;
    // With the key left out, the loader has to supply the variant name itself. Reading the header
    // is enough, as no tensor is looked at.
    o.omit_keys = {"stt.variant"};
    ModelPtr m;
    ASSERT_EQ(load_profile(ParakeetProfile::compact(), o, m, true), VELORA_OK);
    EXPECT_EQ(m->variant, "tdt-0.6b-v2");
    ASSERT_EQ(m->languages().size(), 1u);
    EXPECT_EQ(m->languages()[0], "en");
}

TEST(ParakeetLoad, CtcHeadKeepsOnlyItsMatrixOnTheHost) {
    const ParakeetFixture &fx = parakeet_test::compact_fixture("ctc");
    const ParakeetModel &m = parakeet_test::compact_model("ctc");
    const int v = fx.vocab();
    // The CTC class count includes the blank, which takes the last class: with v classes the
    // labels are 0 to v - 2 and the blank is v - 1.
    EXPECT_EQ(m.hparams.ctc_vocab_size, v);
    const auto &h = m.host;
    EXPECT_EQ(h.head_kind, 2u);
    EXPECT_EQ(h.ctc_n_classes, v);
    EXPECT_EQ(h.ctc_blank, v - 1);
    EXPECT_EQ(h.blank_id, v - 1);
    // A CTC head has no prediction loop, so the transducer fields stay at zero, empty or null.
    // Code that serves both kinds of head must look at head_kind before it uses the predictor or
    // the joint.
    EXPECT_EQ(h.max_symbols, 0);
    EXPECT_TRUE(h.durations.empty());
    EXPECT_EQ(h.predictor.backend, nullptr);
    EXPECT_EQ(h.joint.backend, nullptr);
    // Compared for exact equality: the host copy has to hold the stored numbers without any
    // rounding.
    EXPECT_EQ(h.ctc_w, fx.values("head.ctc.weight"));
    EXPECT_EQ(h.ctc_b, fx.values("head.ctc.bias"));
}

TEST(ParakeetLoad, TransducerWeightsMoveToCpuTensors) {
    const ParakeetModel &m = parakeet_test::compact_model("tdt");
    const auto &h = m.host;
    EXPECT_EQ(h.head_kind, 0u);
    EXPECT_TRUE(h.predictor.ready);
    EXPECT_TRUE(h.joint.ready);
    EXPECT_EQ(h.blank_id, m.hparams.predictor.vocab - 1);
    EXPECT_EQ(h.durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(h.max_symbols, 10);
    // A TDT joint scores tokens and durations in one output vector: one entry per vocabulary item,
    // blank included, followed by the five durations 0 to 4 checked above.
    EXPECT_EQ(h.joint.n_out, m.hparams.predictor.vocab + 5);
    // Only the embedding stays on the host.
    EXPECT_EQ(h.predictor.embed.size(), static_cast<size_t>(m.hparams.predictor.vocab * m.hparams.predictor.hidden));
    EXPECT_TRUE(h.predictor.layers[0].wx.empty());
    EXPECT_TRUE(h.joint.enc_w.empty());
    EXPECT_TRUE(h.joint.out_b.empty());
}

TEST(ParakeetLoad, BatchNormIsFoldedIntoScaleAndShift) {
    const ParakeetFixture &fx = parakeet_test::compact_fixture("tdt");
    const ParakeetModel &m = parakeet_test::compact_model("tdt");
    const auto &b = m.weights.blocks[1];
    // The fold needs one value per channel. Asserting the size first keeps an empty or short
    // tensor from making the comparison below meaningless.
    ASSERT_EQ(fx.values("enc.blocks.1.conv.bn.weight").size(), static_cast<size_t>(m.hparams.d_model));
    // The expected scale and shift are worked out from the fixture's own tensors, fetched by name
    // through the lambda. The prefix ends in a dot because the tensor names continue from there,
    // as in enc.blocks.1.conv.bn.weight.
    velora_test::expect_folded_batch_norm([&](const std::string &n) { return fx.values(n); }, "enc.blocks.1.conv.bn.",
                                          b.bn_scale, b.bn_shift);
}

TEST(ParakeetLoad, LayerNormCheckpointNeedsNoRunningStatistics) {
    ParakeetProfile p = ParakeetProfile::compact();
    p.conv_norm = "layer_norm";
    ModelPtr m;
    ASSERT_EQ(load_profile(p, {}, m), VELORA_OK);
    // Layer norm has no running mean or variance, so there is nothing to fold: the statistics, the
    // folded tensors and the context that would own them all stay null.
    EXPECT_EQ(m->weights.blocks[0].bn_mean, nullptr);
    EXPECT_EQ(m->weights.blocks[0].bn_scale, nullptr);
    EXPECT_EQ(m->bn_fold_ctx, nullptr);
    // The weight still sits in the bn_w slot whichever norm the checkpoint uses. view() takes the
    // norm type and presents the same tensor as conv_ln_w, so graph code should go through the
    // view and not read bn_w as a batch-norm weight.
    const auto view = m->weights.blocks[0].view(m->hparams.conv_norm_type);
    EXPECT_EQ(view.conv_ln_w, m->weights.blocks[0].bn_w);
}

TEST(ParakeetLoad, F16PointwiseConvolutionsArePromotedOnTheCpu) {
    ParakeetProfile p = ParakeetProfile::compact();
    p.pointwise_type = GGML_TYPE_F16;
    // The capture has to exist before the load, or the promotion message is missed.
    LogCapture log;
    ModelPtr m;
    ASSERT_EQ(load_profile(p, {}, m), VELORA_OK);
    // Promotion is expected for the CPU backend only, so the type checks below mean nothing if
    // another backend was chosen.
    ASSERT_EQ(m->plan.primary_kind, velora::backend_kind_cpu);
    for (const auto &b : m->weights.blocks) {
        EXPECT_EQ(b.pointwise1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.pointwise2_w->type, GGML_TYPE_F32);
    }
    // Four is two blocks times two pointwise weights each; a profile with more blocks changes this
    // line.
    EXPECT_TRUE(log.has(VELORA_LOG_INFO, "parakeet: promoted 4 conv pointwise weights from F16 → F32 for CPU backend"));

    // Stored as 2-D linear weights, the pointwise convolutions are matched as matrices (and promoted too).
    ParakeetProfile p2 = ParakeetProfile::compact();
    // In this layout the pointwise weights follow matrix_type, not pointwise_type, so F16 is
    // requested there. The feed-forward matrix checked last is stored as F16 too and must stay so:
    // promotion picks out the pointwise weights and leaves other matrices alone.
    p2.pointwise_2d = true;
    p2.matrix_type = GGML_TYPE_F16;
    ModelPtr m2;
    ASSERT_EQ(load_profile(p2, {}, m2), VELORA_OK);
    EXPECT_EQ(ggml_n_dims(m2->weights.blocks[0].pointwise1_w), 2);
    EXPECT_EQ(m2->weights.blocks[0].pointwise1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(m2->weights.blocks[0].ff1_linear1_w->type, GGML_TYPE_F16);
}

TEST(ParakeetLoad, QuantisedDecoderTensorsAreConvertedAtLoad) {
    ParakeetFixture::Options o;
    o.types["joint.enc.weight"] = GGML_TYPE_Q8_0;
    o.types["pred.embed.weight"] = GGML_TYPE_F16;
    // Kept in a variable because the original float values are needed after the load to compare
    // with the converted ones.
    const ParakeetFixture fx(ParakeetProfile::compact());
    ModelPtr m;
    ASSERT_EQ(parakeet_test::load_fixture(fx, o, m), VELORA_OK);
    const auto embed = fx.values("pred.embed.weight");
    // The loop indexes the host copy with the fixture's length, so the sizes must agree before it
    // runs.
    ASSERT_EQ(m->host.predictor.embed.size(), embed.size());
    // Storing as F16 rounds each value. For magnitudes below 4 the error is at most 2^-10, about
    // 0.00098, which is just inside the tolerance of 1e-3.
    for (size_t i = 0; i < embed.size(); ++i)
        EXPECT_NEAR(m->host.predictor.embed[i], embed[i], 1e-3);
    EXPECT_TRUE(m->host.joint.ready);
}

// One damaged checkpoint and the error it must give. Tensors in omit are left out of the file, and
// shapes replaces the dimensions of the named ones, listed in ggml order with ne[0] first. The
// line is the whole message expected, not a fragment.
struct CatalogCase {
    // Becomes the suffix of the test name, so it must be unique and use only letters, digits and
    // underscores.
    const char *label;
    const char *head;
    std::vector<std::string> omit;
    std::map<std::string, std::vector<int64_t>> shapes;
    const char *line;
};

class CatalogRefusal : public ::testing::TestWithParam<CatalogCase> {};

TEST_P(CatalogRefusal, RefusesWithItsMessage) {
    const CatalogCase &c = GetParam();
    ParakeetFixture::Options o;
    o.omit_tensors.insert(c.omit.begin(), c.omit.end());
    o.shapes = c.shapes;
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_profile(ParakeetProfile::compact(c.head), o, m), VELORA_ERR_GGUF_LOAD);
    // A refused load must leave the caller's pointer null, with no half-built model behind it.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
}

// The shape cases report ne[0] with both sizes: 16 * 11 = 176 where 160 is expected, and a joint
// output with its two dimensions exchanged, so that 66 stands where 24 belongs. The one-class CTC
// case shrinks weight and bias together, so the two agree and the load is refused for the class
// count itself: a single class would be the blank alone.
INSTANTIATE_TEST_SUITE_P(
    Tensors, CatalogRefusal,
    ::testing::Values(
        CatalogCase{"block_tensor",
                    "tdt",
                    {"enc.blocks.1.attn.linear_pos.weight"},
                    {},
                    "parakeet: missing tensor \"enc.blocks.1.attn.linear_pos.weight\""},
        CatalogCase{"pre_encode_shape",
                    "tdt",
                    {},
                    {{"enc.pre_encode.out.weight", {16 * 11, 32}}},
                    "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=160, got 176"},
        CatalogCase{"running_var",
                    "tdt",
                    {"enc.blocks.0.conv.bn.running_var"},
                    {},
                    "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
        CatalogCase{"predictor", "rnnt", {"pred.lstm.0.Wh"}, {}, "parakeet: missing tensor \"pred.lstm.0.Wh\""},
        CatalogCase{"joint_out_swapped",
                    "tdt",
                    {},
                    {{"joint.out.weight", {66, 24}}},
                    "parakeet: tensor \"joint.out.weight\" shape mismatch: expected ne[0]=24, got 66"},
        CatalogCase{"ctc_missing", "ctc", {"head.ctc.weight"}, {}, "parakeet: missing tensor \"head.ctc.weight\""},
        CatalogCase{"ctc_one_class",
                    "ctc",
                    {},
                    {{"head.ctc.weight", {1, 32, 1}}, {"head.ctc.bias", {1}}},
                    "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"}),
    [](const ::testing::TestParamInfo<CatalogCase> &info) { return std::string(info.param.label); });

// A layer count is compared with the tensors the file holds before any per-layer record is made.
TEST(ParakeetLoad, LayerCountsPastTheFileAreRefusedBeforeAnyBlockIsMade) {
    for (const char *key : {"stt.parakeet.encoder.n_layers", "stt.parakeet.predictor.n_layers"}) {
        // 1 << 24 is 16777216 layers. 2147483647 is the largest signed 32-bit value, so
        // multiplying it by even two tensors a layer no longer fits that type; the comparison must
        // not wrap round to a small number.
        for (uint32_t n : {1u << 24, 2147483647u}) {
            SCOPED_TRACE(std::string(key) + "=" + std::to_string(n));
            ParakeetFixture::Options o;
            // Only the key changes and the tensors stay those of the compact model, so the file
            // falls far short of the count it claims.
            o.edit = [=](GgufFixture &f) { f.set_u32(key, n); };
            LogCapture log;
            ModelPtr m;
            EXPECT_EQ(load_profile(ParakeetProfile::compact("tdt"), o, m), VELORA_ERR_GGUF_LOAD);
            // Matched only up to "needs ", as the numbers that follow depend on how many tensors a
            // layer takes.
            EXPECT_TRUE(log.contains(std::string("parakeet: ") + key + "=" + std::to_string(n) + " needs "));
        }
    }
}

// The count asks for the tensors a block has, no more: a deep model whose other tensors are few
// loads, with biases or without them.
TEST(ParakeetLoad, ADeepModelHoldsTheTensorsItsLayerCountNeeds) {
    // Without biases each block holds fewer tensors, so the number required per block has to drop
    // as well. A requirement that always counted biases would refuse the second model, and the CTC
    // head adds too few tensors to hide that over 24 blocks.
    for (const bool bias : {true, false}) {
        SCOPED_TRACE(bias ? "with biases" : "without biases");
        ParakeetProfile p = ParakeetProfile::compact("ctc");
        p.n_layers = 24;
        p.use_bias = bias;
        ModelPtr m;
        EXPECT_EQ(load_profile(p, {}, m), VELORA_OK);
    }
}

TEST(ParakeetLoad, EmbeddedDiarizerKey) {
    ParakeetFixture::Options off;
    off.edit = [](GgufFixture &f) { f.set_bool("stt.parakeet.diarizer.embedded", false); };
    ModelPtr m;
    ASSERT_EQ(load_profile(ParakeetProfile::compact(), off, m), VELORA_OK);
    EXPECT_EQ(m->features & VELORA_FEATURE_DIARIZATION, 0u);

    // The flag alone, without the diarizer's keys and tensors, is refused at the weights.
    ParakeetFixture::Options on;
    on.edit = [](GgufFixture &f) { f.set_bool("stt.parakeet.diarizer.embedded", true); };
    ModelPtr header;
    ASSERT_EQ(load_profile(ParakeetProfile::compact(), on, header, true), VELORA_OK);
    EXPECT_NE(header->features & VELORA_FEATURE_DIARIZATION, 0u);
    // Started after the header load, so the message found below comes from the full load.
    LogCapture log;
    ModelPtr full;
    EXPECT_EQ(load_profile(ParakeetProfile::compact(), on, full), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "sortformer: missing KV stt.sortformer.max_speakers"));

    ParakeetFixture::Options bad;
    // A string where a boolean belongs is refused while the header is read, before any weight is
    // looked at; it is not taken as true or ignored.
    bad.edit = [](GgufFixture &f) { f.set_str("stt.parakeet.diarizer.embedded", "yes"); };
    ModelPtr refused;
    EXPECT_EQ(load_profile(ParakeetProfile::compact(), bad, refused, true), VELORA_ERR_GGUF_LOAD);
}

TEST(ParakeetLoad, StreamingOnlyForHeadsThatStream) {
    // A chunked (cache-aware) checkpoint: neither a TDT nor a CTC head advertises streaming, and stream
    // validation refuses them with VELORA_ERR_NOT_IMPLEMENTED.
    for (const char *head : {"tdt", "ctc", "rnnt"}) {
        SCOPED_TRACE(head);
        ParakeetProfile p = ParakeetProfile::compact(head);
        p.style = "chunked_limited";
        p.write_att_context = true;
        p.att_left = 70;
        p.att_right = 0;
        ModelPtr m;
        ASSERT_EQ(load_profile(p, {}, m), VELORA_OK);
        EXPECT_EQ(m->caps.streaming, std::string(head) == "rnnt");
        velora_session *s = nullptr;
        // Opening a session succeeds for all three heads. The refusal comes from stream
        // validation, so a session on a TDT or CTC model is no sign that it can stream.
        ASSERT_EQ(velora::parakeet::parakeet_init_context(m.get(), nullptr, &s), VELORA_OK);
        LogCapture log;
        const velora_status st = velora::parakeet::parakeet_stream_validate(s, nullptr, nullptr);
        if (std::string(head) == "rnnt") {
            EXPECT_EQ(st, VELORA_OK);
        } else {
            EXPECT_EQ(st, VELORA_ERR_NOT_IMPLEMENTED);
            EXPECT_TRUE(log.contains("parakeet stream: streaming needs an RNN-T head"));
        }
        // The test owns the session and deletes it before m goes out of scope, so the session
        // never outlives the model it was made from.
        delete s;
    }
}

TEST(ParakeetLoad, BufferedStreamingCheckpointKeepsALocalAttentionVariant) {
    ParakeetProfile p = ParakeetProfile::compact("rnnt");
    p.style = "chunked_limited_with_rc";
    ParakeetFixture::Options o;
    o.edit = [](GgufFixture &f) {
        f.set_i32_array("stt.parakeet.encoder.att_chunk_left_choices", {70});
        f.set_i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {14});
        f.set_i32_array("stt.parakeet.encoder.att_chunk_right_choices", {13});
    };
    ModelPtr m;
    ASSERT_EQ(load_profile(p, o, m, true), VELORA_OK);
    // Such a checkpoint ends up with two attention settings: its own chunked style stays in
    // hparams, and local_variant holds a second one with regular attention over 256 frames on each
    // side. The last check makes sure that deriving the second has not overwritten the first.
    ASSERT_TRUE(m->local_variant.has_value());
    EXPECT_EQ(m->local_variant->att_context_style, velora::parakeet::att_regular);
    EXPECT_EQ(m->local_variant->att_context_left, 256);
    EXPECT_EQ(m->local_variant->att_context_right, 256);
    EXPECT_EQ(m->hparams.att_context_style, velora::parakeet::att_chunked_limited_with_rc);
}

TEST(ParakeetLoad, PromptDictionaryGivesLanguageAliases) {
    velora::parakeet::ParakeetHParams hp;
    hp.has_prompt = true;
    hp.prompt.num_prompts = 4;
    hp.prompt.locales = {"en-US", "en-GB", "de-DE", "fr-FR"};
    // Runs parallel to locales. en-GB shares prompt 0 with the listed en-US and so becomes an
    // alias; fr-FR has prompt 3, which no listed language uses, and is left out.
    hp.prompt.indices = {0, 0, 2, 3};
    const char *langs[] = {"en-US", "de-DE"};
    velora_capabilities caps{};
    caps.languages = langs;
    caps.n_languages = 2;
    EXPECT_EQ(velora::parakeet::prompt_language_aliases(hp, caps), (std::vector<std::string>{"en-GB"}));
    // Once prompt 3 is the automatic one, fr-FR points at it and counts as an alias too, although
    // no listed language shares that prompt.
    hp.prompt.auto_id = 3;
    EXPECT_EQ(velora::parakeet::prompt_language_aliases(hp, caps), (std::vector<std::string>{"en-GB", "fr-FR"}));
    hp.has_prompt = false;
    EXPECT_TRUE(velora::parakeet::prompt_language_aliases(hp, caps).empty());
}

TEST(ParakeetLoad, PromptIdResolution) {
    velora::parakeet::ParakeetHParams hp;
    EXPECT_EQ(velora::parakeet::resolve_prompt_id(hp, "en-US"), -1);
    hp.has_prompt = true;
    hp.prompt.num_prompts = 4;
    hp.prompt.locales = {"en-US", "de-DE"};
    // The prompt ids differ from the positions in the list: de-DE is at position 1 but must
    // resolve to 2, so returning the position would fail. An unknown locale gives -1, the same
    // answer as a model without prompts.
    hp.prompt.indices = {1, 2};
    EXPECT_EQ(velora::parakeet::resolve_prompt_id(hp, "de-DE"), 2);
    EXPECT_EQ(velora::parakeet::resolve_prompt_id(hp, "it-IT"), -1);
    // Null and the empty string both mean that no language was named. Without an automatic prompt
    // they give 1, the id of en-US, the first entry here; once auto_id is set it takes precedence.
    EXPECT_EQ(velora::parakeet::resolve_prompt_id(hp, nullptr), 1);
    EXPECT_EQ(velora::parakeet::resolve_prompt_id(hp, ""), 1);
    hp.prompt.auto_id = 3;
    EXPECT_EQ(velora::parakeet::resolve_prompt_id(hp, ""), 3);
}

TEST(ParakeetLoad, SessionsOnlyForParakeetModels) {
    // A plain base model, not a ParakeetModel. The hook has to notice this before it treats the
    // pointer as one, and must leave s null.
    velora_model foreign;
    velora_session *s = nullptr;
    EXPECT_EQ(velora::parakeet::parakeet_init_context(&foreign, nullptr, &s), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    velora_session_params sp;
    // Fills in the defaults first, so that only the two fields set below differ from them.
    velora_session_params_init(&sp);
    sp.n_threads = 3;
    sp.kv_type = 2;
    // The hook takes a non-const model while the helper hands out a const reference. The cast is
    // for the call only; the test itself changes nothing in the model.
    ParakeetModel &m = const_cast<ParakeetModel &>(parakeet_test::compact_model("tdt"));
    ASSERT_EQ(velora::parakeet::parakeet_init_context(&m, &sp, &s), VELORA_OK);
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->kv_type, 2);
    delete s;
}

} // namespace
