// Loading ecapa_tdnn models: the hyper-parameters and their refusals in order, the label table,
// the tensor catalogue with its type and shape refusals, Q8_0 widening to F16 and the derived
// block-0 kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using velora::ecapa_tdnn::Model;
using velora_test::EcapaFixture;
using velora_test::EcapaProfile;
using velora_test::GgufFixture;
using velora_test::LogCapture;

// Reads a tensor's values back through its backend as floats, whichever storage the loader chose.
// Any type other than F32 goes down the half-precision branch, so a tensor passed here must be F32
// or F16; a block-quantised one would be misread.
std::vector<float> get_f32(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    } else {
        // Two bytes per element are fetched as raw halves and expanded on the host. Every F16
        // value is exactly representable as a float, so callers can compare the result with ==.
        std::vector<ggml_fp16_t> h(v.size());
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = ggml_fp16_to_fp32(h[i]);
    }
    return v;
}

// A full load with no edits, so the expected values here are the baseline that the refusal tests
// below disturb one piece at a time.
TEST(EcapaLoad, TinyFixtureLoadsItsGeometryAndLabels) {
    LogCapture capture;
    ecapa_test::ModelPtr m;
    ASSERT_EQ(ecapa_test::load_fixture(ecapa_test::tiny_fixture(), {}, m), VELORA_OK);
    const auto &hp = m->hparams;
    // Four stage widths and then the width of the MFA stage, which is three times the block width:
    // 3 x 32 = 96. The kernel sizes and dilations use the same five positions.
    EXPECT_EQ(hp.channels, (std::vector<int32_t>{32, 32, 32, 32, 96}));
    EXPECT_EQ(hp.kernel_sizes, (std::vector<int32_t>{5, 3, 3, 3, 1}));
    EXPECT_EQ(hp.dilations, (std::vector<int32_t>{1, 2, 3, 4, 1}));
    EXPECT_EQ(hp.n_classes, 4);
    // The padding is d (k - 1) / 2 on each side. Stage 0 has k = 5 and d = 1, giving 2; stage 3
    // has k = 3 and d = 4, giving 4.
    EXPECT_EQ(hp.pad(0), 2);
    EXPECT_EQ(hp.pad(3), 4);
    EXPECT_EQ(m->roles, static_cast<uint32_t>(VELORA_ROLE_LANGID));
    EXPECT_NE(m->features & 8u, 0u);
    EXPECT_EQ(m->variant, "fixture-ecapa");
    EXPECT_EQ(m->tokenizer(), nullptr);
    // The labels are fetched through the family's operation table here, while other tests read
    // m->labels directly.
    const velora::LangidLabels &labels = velora::ecapa_tdnn::k_langid_ops.labels(m.get());
    EXPECT_EQ(labels.codes, (std::vector<std::string>{"en", "de", "fr", "ja"}));
    EXPECT_EQ(labels.names[3], "Japanese");
    // The index resolves aliases as well as codes: "deu" leads to position 1, where "de" stands in
    // the code list.
    EXPECT_EQ(labels.index.at("deu"), 1);
    // No Q8_0 tensor: no widening line, and the F32 weights are the file's.
    EXPECT_FALSE(capture.contains("widened"));
    // The block array counts from zero while tensor names count blocks from 1, because blk.0 is
    // the plain convolution. So blocks[1] must hold blk.2.
    EXPECT_EQ(get_f32(m->weights.blocks[1].tdnn2.weight), ecapa_test::tiny_fixture().values("blk.2.tdnn2.weight"));
}

// The variant is optional: without its key the load still succeeds and a fixed name is filled in.
// A metadata-only load is enough to see this.
TEST(EcapaLoad, VariantDefaultsWithoutTheKey) {
    EcapaFixture::Options o;
    o.omit_keys = {"stt.variant"};
    ecapa_test::ModelPtr m;
    ASSERT_EQ(ecapa_test::load_fixture(ecapa_test::tiny_fixture(), o, m, true), VELORA_OK);
    EXPECT_EQ(m->variant, "lang-id-voxlingua107-ecapa");
}

// 60 mels and k[0] = 5: rows of 320 columns, tap i's 60 kernel values at 60 i, 20 zeros.
TEST(EcapaLoad, DerivedBlock0KernelLaysOutTapsThenZeros) {
    const Model &m = ecapa_test::tiny_model();
    // This tensor is not among the file's weights; the loader builds it from blk.0.conv.weight, so
    // its name and shape are checked before its contents.
    const ggml_tensor *k = m.weights.blk0_weight_im2col;
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(ggml_get_name(k), "blk.0.conv.weight.im2col");
    ASSERT_EQ(k->ne[0], 320);
    ASSERT_EQ(k->ne[1], 32);
    const std::vector<float> got = get_f32(k);
    const std::vector<float> &kernel = ecapa_test::tiny_fixture().values("blk.0.conv.weight"); // [60, 32, 5]
    // Mismatches are counted rather than asserted one by one, so a wrong layout gives one failure
    // instead of up to 32 x 320 = 10240.
    size_t mismatches = 0;
    for (int c = 0; c < 32; ++c)
        for (int col = 0; col < 320; ++col) {
            // col / 60 is the tap and col % 60 the mel band. For c = 2 and col = 125 that is tap
            // 2, band 5, so the source index is (2 * 32 + 2) * 60 + 5 = 3965. Columns 300 to 319
            // lie past the five taps and must be exactly zero.
            const float want = col < 300 ? kernel[static_cast<size_t>(((col / 60) * 32 + c) * 60 + col % 60)] : 0.0f;
            if (got[static_cast<size_t>(c * 320 + col)] != want) ++mismatches;
        }
    EXPECT_EQ(mismatches, 0u);
}

// One refused load. `edit` changes keys and may be empty when the case only leaves keys out
// through `omit`; `line` is the complete error text. `label` becomes part of the test's name, so
// it must be unique and use only letters, digits and underscores.
struct KeyCase {
    const char *label;
    std::function<void(GgufFixture &)> edit;
    std::vector<std::string> omit;
    const char *line;
};

class EcapaKeyRefusal : public ::testing::TestWithParam<KeyCase> {};

// Each case loads metadata only, so the refusal has to come from the keys before tensors matter.
// The status, the exact error line and the untouched model pointer are checked together, since a
// different check failing first would return the same status.
TEST_P(EcapaKeyRefusal, RefusesWithItsLine) {
    const KeyCase &kc = GetParam();
    EcapaFixture::Options o;
    o.edit = kc.edit;
    o.omit_keys.insert(kc.omit.begin(), kc.omit.end());
    // The capture has to exist before the load, or the error line would be logged unseen.
    LogCapture capture;
    ecapa_test::ModelPtr m;
    EXPECT_EQ(ecapa_test::load_fixture(ecapa_test::tiny_fixture(), o, m, true), VELORA_ERR_GGUF_LOAD);
    // The last logged line is printed on failure to show which check fired instead. The empty test
    // comes first because back() on an empty list is undefined.
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, kc.line)) << (capture.lines().empty() ? "" : capture.lines().back().text);
    EXPECT_EQ(m, nullptr);
}

// These helpers return an edit that runs later, when the fixture is written, so everything is
// captured by value. The key pointers stay valid because string literals are passed.
auto u32 = [](const char *key, uint32_t v) { return [=](GgufFixture &f) { f.set_u32(key, v); }; };
auto str = [](const char *key, const char *v) { return [=](GgufFixture &f) { f.set_str(key, v); }; };
// The vector is copied into the closure, so the temporary list written in the case table may go
// away before the edit runs.
auto i32s = [](const char *key, std::vector<int32_t> v) { return [=](GgufFixture &f) { f.set_i32_array(key, v); }; };
auto strs = [](const char *key, std::vector<std::string> v) {
    return [=](GgufFixture &f) { f.set_str_array(key, v); };
};
// The three per-stage arrays. Each needs five entries: stages 0 to 3, then the MFA stage.
const char *kK = "stt.ecapa_tdnn.kernel_sizes";
const char *kD = "stt.ecapa_tdnn.dilations";
const char *kC = "stt.ecapa_tdnn.channels";

// Each case must get past the checks that come before its own, so the remaining values stay
// consistent. For example, width_not_divisible uses 36 with an MFA width of 3 x 36 = 108, which
// satisfies the width rules and fails only because 36 % 8 = 4. The scale case uses 4, which does
// divide 32, to show that 8 itself is required. graph_too_large keeps its kernels odd at 31 so
// that only the node limit stops it. Adding or reordering loader checks can change which line a
// case meets.
INSTANTIATE_TEST_SUITE_P(
    Keys, EcapaKeyRefusal,
    ::testing::Values(
        KeyCase{"rate",
                u32("stt.frontend.sample_rate", 8000),
                {},
                "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
        KeyCase{"n_fft",
                u32("stt.frontend.n_fft", 0),
                {},
                "ecapa_tdnn: frontend dimensions must be positive (n_fft=0 hop_length=160 win_length=400 num_mels=60)"},
        KeyCase{"win", u32("stt.frontend.win_length", 512), {}, "ecapa_tdnn: frontend win_length (512) > n_fft (400)"},
        KeyCase{"window",
                str("stt.frontend.window", "hann"),
                {},
                "ecapa_tdnn: unsupported front end (window=hann pad_mode=constant normalize=sentence_mean)"},
        KeyCase{"pad_mode",
                str("stt.frontend.pad_mode", "reflect"),
                {},
                "ecapa_tdnn: unsupported front end (window=hamming_periodic pad_mode=reflect normalize=sentence_mean)"},
        KeyCase{"even_kernel",
                i32s(kK, {5, 3, 4, 3, 1}),
                {},
                "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
        KeyCase{"zero_dilation",
                i32s(kD, {1, 2, 3, 0, 1}),
                {},
                "ecapa_tdnn: stage 3 needs an odd kernel and positive dilation (k=3 d=0)"},
        KeyCase{"mfa_kernel", i32s(kK, {5, 3, 3, 3, 3}), {}, "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
        KeyCase{"mfa_dilation", i32s(kD, {1, 2, 3, 4, 2}), {}, "ecapa_tdnn: MFA stage must be k=1 d=1, got k=1 d=2"},
        KeyCase{"block_width",
                i32s(kC, {32, 32, 40, 32, 96}),
                {},
                "ecapa_tdnn: channels[2] = 40 differs from channels[0] = 32"},
        KeyCase{"mfa_width",
                i32s(kC, {32, 32, 32, 32, 64}),
                {},
                "ecapa_tdnn: MFA channels 64 must equal 3 x block channels 32"},
        KeyCase{"scale",
                u32("stt.ecapa_tdnn.res2net_scale", 4),
                {},
                "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 32)"},
        KeyCase{"width_not_divisible",
                i32s(kC, {36, 36, 36, 36, 108}),
                {},
                "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 36)"},
        KeyCase{"four_entries",
                i32s(kK, {5, 3, 3, 3}),
                {},
                "ecapa_tdnn: KV \"stt.ecapa_tdnn.kernel_sizes\" has 4 entries, expected 5"},
        KeyCase{"six_entries",
                i32s(kD, {1, 2, 3, 4, 1, 1}),
                {},
                "ecapa_tdnn: KV \"stt.ecapa_tdnn.dilations\" has 6 entries, expected 5"},
        KeyCase{"not_int32",
                [](GgufFixture &f) { f.set_u32_array("stt.ecapa_tdnn.channels", {32, 32, 32, 32, 96}); },
                {},
                "ecapa_tdnn: required KV \"stt.ecapa_tdnn.channels\" missing or not an int32 array"},
        KeyCase{"missing_eps",
                nullptr,
                {"stt.ecapa_tdnn.asp_eps"},
                "ecapa_tdnn: required KV \"stt.ecapa_tdnn.asp_eps\" missing or wrong type"},
        KeyCase{"missing_top_db",
                nullptr,
                {"stt.frontend.top_db"},
                "ecapa_tdnn: required KV \"stt.frontend.top_db\" missing or wrong type"},
        KeyCase{"graph_too_large",
                i32s(kK, {5, 31, 31, 31, 1}),
                {},
                "ecapa_tdnn: kernel sizes [5, 31, 31, 31] need a graph of 2922 nodes (at most 2048)"},
        KeyCase{"no_codes",
                nullptr,
                {"stt.langid.labels.codes"},
                "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        KeyCase{"names_not_strings",
                i32s("stt.langid.labels.names", {1, 2, 3, 4}),
                {},
                "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        KeyCase{"aliases_not_strings",
                i32s("stt.langid.labels.aliases", {1}),
                {},
                "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        KeyCase{"lengths_differ",
                strs("stt.langid.labels.names", {"English", "German", "French"}),
                {},
                "ecapa_tdnn: label table: 4 codes vs 3 names"},
        KeyCase{"empty_code",
                strs("stt.langid.labels.codes", {"en", "", "fr", "ja"}),
                {},
                "ecapa_tdnn: label table: empty code at index '1'"},
        KeyCase{"duplicate_code",
                strs("stt.langid.labels.codes", {"en", "de", "en", "ja"}),
                {},
                "ecapa_tdnn: label table: duplicate code 'en'"},
        KeyCase{"malformed_alias",
                strs("stt.langid.labels.aliases", {"eng"}),
                {},
                "ecapa_tdnn: label table: malformed alias (want alias=code) 'eng'"}),
    [](const ::testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.label); });

TEST(EcapaLoad, AliasesMayBeAbsent) {
    EcapaFixture::Options o;
    o.omit_keys = {"stt.langid.labels.aliases"};
    ecapa_test::ModelPtr m;
    ASSERT_EQ(ecapa_test::load_fixture(ecapa_test::tiny_fixture(), o, m, true), VELORA_OK);
    // With no aliases the index holds just the four codes, which also shows that the codes are
    // indexed in their own right.
    EXPECT_EQ(m->labels.index.size(), 4u);
}

// One label more than the classifier's outputs: the output layer's shapes name the label count.
TEST(EcapaLoad, LabelCountUnlikeTheClassifierIsAShapeMismatch) {
    EcapaFixture::Options o;
    // Codes and names both grow to five, so the table itself is consistent and passes its length
    // check. Only the classifier, still built with four outputs, disagrees with it.
    o.edit = [](GgufFixture &f) {
        f.set_str_array("stt.langid.labels.codes", {"en", "de", "fr", "ja", "sw"});
        f.set_str_array("stt.langid.labels.names", {"English", "German", "French", "Japanese", "Swahili"});
    };
    LogCapture capture;
    ecapa_test::ModelPtr m;
    // A full load is needed here, unlike in the key cases, because the disagreement shows up only
    // when tensors are bound.
    EXPECT_EQ(ecapa_test::load_fixture(ecapa_test::tiny_fixture(), o, m), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(capture.contains("\"cls.out.weight\" shape mismatch")) << capture.lines().back().text;
}

TEST(EcapaLoad, MissingTensorIsRefused) {
    EcapaFixture::Options o;
    // A single bias deep in the last block is left out, and the log must name it.
    o.omit_tensors = {"blk.3.se.c2.bias"};
    LogCapture capture;
    ecapa_test::ModelPtr m;
    EXPECT_EQ(ecapa_test::load_fixture(ecapa_test::tiny_fixture(), o, m), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(capture.contains("blk.3.se.c2.bias"));
}

// A profile whose kernels and matrices all split into Q8_0 blocks (64 mels, Res2 width 32).
EcapaProfile wide_profile() {
    EcapaProfile p;
    p.num_mels = 64;
    p.channels = 256;
    p.se_channels = 32;
    p.attention_channels = 32;
    return p;
}

TEST(EcapaLoad, Q8_0KernelsAreRefusedAtBinding) {
    // The tiny fixture cannot be used: its kernel rows are 60 and 32 / 8 = 4 values long, and Q8_0
    // stores blocks of 32. Here the rows are 64 and 256 / 8 = 32, so the file can be written and
    // the refusal comes from the loader.
    const EcapaFixture fx(wide_profile());
    // One name for the first convolution and one for a Res2 branch, the two kinds of dilated
    // kernel in the network.
    for (const char *name : {"blk.0.conv.weight", "blk.2.res2.3.conv.weight"}) {
        SCOPED_TRACE(name);
        EcapaFixture::Options o;
        o.types[name] = GGML_TYPE_Q8_0;
        LogCapture capture;
        ecapa_test::ModelPtr m;
        EXPECT_EQ(ecapa_test::load_fixture(fx, o, m), VELORA_ERR_GGUF_LOAD);
        // The quotes belong to the searched text, so the full tensor name must appear and not just
        // a longer name containing it.
        EXPECT_TRUE(capture.contains(std::string("\"") + name + "\""));
    }
}

// Every matrix stored as Q8_0 loads as F16 holding the dequantised file values, logged once.
TEST(EcapaLoad, Q8_0MatricesWidenToF16AsDequantised) {
    const EcapaFixture &fx = ecapa_test::tiny_fixture();
    EcapaFixture::Options o;
    std::vector<std::string> widened;
    for (const auto &t : fx.tensors()) {
        // Despite its name, this flag also covers biases and other tensors that are not
        // two-dimensional, as well as the filterbank, which is excluded by name.
        const bool kernel = t.name == "frontend.mel_filterbank" || t.ne.size() != 2;
        // Q8_0 needs rows that are a multiple of 32 values, so matrices with other row lengths
        // keep their usual type.
        if (!kernel && t.ne[0] % 32 == 0) {
            o.types[t.name] = GGML_TYPE_Q8_0;
            widened.push_back(t.name);
        }
    }
    // The count is 3 x 3 for the blocks, 3 for the MFA, 3 for the pooling inputs, 1 for fc and 2
    // for the classifier. Asserting it stops the loop below from passing on an empty or shortened
    // list.
    ASSERT_EQ(widened.size(), 18u); // tdnn1, tdnn2, se.c1 per block; the MFA, pooling inputs, fc, classifier
    LogCapture capture;
    ecapa_test::ModelPtr m;
    ASSERT_EQ(ecapa_test::load_fixture(fx, o, m), VELORA_OK);
    EXPECT_TRUE(capture.has(VELORA_LOG_INFO, "ecapa_tdnn: 18 Q8_0 weights widened to F16 at load"));
    for (const std::string &name : widened) {
        SCOPED_TRACE(name);
        // The lookup uses the file's own name, so the widened tensor must keep it.
        const ggml_tensor *t = ggml_get_tensor(m->weights_ctx, name.c_str());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, GGML_TYPE_F16);
        const std::vector<float> &v = fx.values(name);
        // The expected values are rebuilt independently of the loader. A 32 x 32 matrix has 1024
        // values, or 32 blocks of 34 bytes, so the buffer is 1088 bytes.
        std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, static_cast<int64_t>(v.size())));
        // The arguments after the start offset are the row count and the row length, size / ne[0]
        // and ne[0].
        ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, static_cast<int64_t>(v.size()) / t->ne[0], t->ne[0],
                            nullptr);
        std::vector<float> want(v.size());
        ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), want.data(), static_cast<int64_t>(v.size()));
        // The decoded floats are rounded through F16 because the loaded tensor has been too;
        // without this step the exact comparison would fail on values that F16 cannot hold.
        for (float &x : want)
            x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
        EXPECT_EQ(get_f32(t), want);
    }
    // The widened model still scores a clip.
    ecapa_test::SessionPtr s = ecapa_test::new_session(*m);
    // Only the status and the number of scores, one per label, are checked: half a second of audio
    // at 16 kHz must run through the F16 weights.
    std::vector<float> scores;
    const std::vector<float> pcm = ecapa_test::audio(8000);
    EXPECT_EQ(velora::ecapa_tdnn::k_langid_ops.run(s.get(), pcm.data(), 8000, scores), VELORA_OK);
    EXPECT_EQ(scores.size(), 4u);
}

} // namespace
