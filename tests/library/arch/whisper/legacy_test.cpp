// Whisper models from the legacy ".bin" layout: variants, special tokens, vocabulary, languages,
// tensor renaming and weight loading.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/legacy_model.h"
#include "arch/whisper/whisper_model.h"
#include "fixtures/whisper/whisper_bin_fixture.h"
#include "fixtures/whisper/whisper_fixture.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using velora_test::LogCapture;
using velora_test::TempDir;
using velora_test::WhisperFixture;
using velora_test::WhisperProfile;
using whisper_test::LoadedModel;

// The compact geometry with the encoder positions of one 30 s window, which a legacy file needs.
WhisperProfile legacy_profile() {
    // Thirty seconds at 16000 Hz with a hop of 160 samples is 3000 mel frames, and the encoder
    // halves them to 1500 positions. The compact profile alone has 50 and would be refused.
    WhisperProfile p = WhisperProfile::compact();
    p.n_audio_ctx = 1500;
    return p;
}

// One header and what must be derived from it. The translate and transcribe columns hold their
// places in the numbering even for English-only rows, where the model itself reports -1, because
// the test computes the neighbouring control tokens as offsets from translate.
struct LayoutCase {
    const char *label;
    int audio_layers, text_layers, mels, vocab;
    const char *variant;
    int32_t sot, translate, transcribe, notimestamps, timestamp_begin;
    int n_languages;
    const char *last_language;
};

class LegacyLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LegacyLayout, DerivesVariantTokensAndLanguagesFromTheHeader) {
    const LayoutCase &c = GetParam();
    WhisperProfile p = legacy_profile();
    // The width stays at 32 in each case to keep even the 32-layer models small. The variant names
    // still differ, so they cannot come from the width; layer counts, mel bins and vocabulary size
    // tell them apart.
    p.n_state = 32;
    p.n_head = 2;
    p.n_audio_layer = c.audio_layers;
    p.n_text_layer = c.text_layers;
    p.n_mels = c.mels;
    p.n_vocab = c.vocab;
    const WhisperFixture fx(p, GGML_TYPE_F16);
    TempDir dir;
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(fx.write_bin(path));
    LoadedModel m;
    // A metadata-only load still binds the tensor catalog, which lets the end of this test check
    // shapes and types.
    ASSERT_EQ(whisper_test::load(path, m, true), VELORA_OK);
    const velora::whisper::WhisperModel &w = m.whisper();
    const velora::whisper::WhisperHParams &h = w.hparams;
    // A vocabulary of 51865 or more entries means a multilingual model. The English-only one has
    // 51864 entries, and its end-of-text and start tokens sit one id lower.
    const bool ml = c.vocab >= 51865;
    const int32_t eot = ml ? 50257 : 50256;
    EXPECT_EQ(w.variant, c.variant);
    EXPECT_STREQ(velora_model_arch_string(m.model), "whisper");
    EXPECT_EQ(h.decoder_start_token_id, c.sot);
    EXPECT_EQ(h.sot_token_id, c.sot);
    EXPECT_EQ(h.no_timestamps_token_id, c.notimestamps);
    // English-only models get -1 for both task tokens, the mark for a token the model does not
    // offer.
    EXPECT_EQ(h.translate_token_id, ml ? c.translate : -1);
    EXPECT_EQ(h.transcribe_token_id, ml ? c.transcribe : -1);
    // The control tokens follow translate in a fixed order: transcribe at +1, the previous-text
    // start at +3, no-speech at +4 and no-timestamps at +5. For a translate id of 50358 these are
    // 50359, 50361, 50362 and 50363.
    EXPECT_EQ(h.prev_sot_token_id, c.translate + 3);
    EXPECT_EQ(h.decoder.vocab_size, c.vocab);
    // The feed-forward width is derived as four times the state width.
    EXPECT_EQ(h.encoder.ffn_dim, 4 * 32);
    EXPECT_EQ(h.encoder.max_source_positions, p.n_audio_ctx);
    EXPECT_EQ(h.decoder.max_target_positions, p.n_text_ctx);
    // These front-end values are the same for each layout; of this group only the mel bin count
    // follows the header. They agree with one another: 480000 samples at a hop of 160 make 3000
    // frames, or 30 seconds.
    EXPECT_EQ(h.frontend.n_fft, 400);
    EXPECT_EQ(h.frontend.hop_length, 160);
    EXPECT_EQ(h.frontend.window, "hann_periodic");
    EXPECT_EQ(h.frontend.nb_max_frames, 3000);
    EXPECT_EQ(h.frontend.n_samples, 480000);
    EXPECT_EQ(h.frontend.chunk_length, 30);
    EXPECT_EQ(h.frontend.num_mels, c.mels);
    EXPECT_EQ(h.lang_detect, ml);
    EXPECT_TRUE(h.timestamps);
    // Non-speech tokens, then the six task and control tokens of that numbering.
    ASSERT_EQ(h.suppress_tokens.size(), ml ? 88u : 90u);
    const std::vector<int32_t> tail(h.suppress_tokens.end() - 6, h.suppress_tokens.end());
    EXPECT_EQ(tail, (std::vector<int32_t>{c.sot, c.translate, c.transcribe, c.translate + 2, c.translate + 3,
                                          c.translate + 4}));
    // Token 220 and the end of text are barred at the start of decoding; 220 is the same in both
    // numberings while the end token moves.
    EXPECT_EQ(h.begin_suppress_tokens, (std::vector<int32_t>{220, eot}));

    // The decode-only vocabulary with whisper's special pieces.
    const velora::Tokenizer &t = w.vocab;
    EXPECT_EQ(t.eos_id, eot);
    EXPECT_EQ(t.bos_id, eot);
    EXPECT_EQ(t.find("<|endoftext|>"), eot);
    EXPECT_EQ(t.find("<|startoftranscript|>"), c.sot);
    EXPECT_EQ(t.find("<|notimestamps|>"), c.notimestamps);
    EXPECT_EQ(t.find("<|nospeech|>"), c.translate + 4);
    EXPECT_EQ(t.find("<|translate|>"), ml ? c.translate : -1);
    EXPECT_EQ(t.find("<|0.00|>"), c.timestamp_begin);
    // Timestamps advance by 0.02 s, so 30.00 is 1500 steps after 0.00. The next step must not
    // exist as a piece.
    EXPECT_EQ(t.find("<|30.00|>"), c.timestamp_begin + 1500);
    EXPECT_EQ(t.find("<|30.02|>"), -1);
    EXPECT_EQ(t.find("<|en|>"), ml ? 50259 : -1);
    // Cantonese is the hundredth language, at 50259 + 99 = 50358, and exists only in the
    // 51866-entry vocabulary. In the 51865-entry one that id is the translate token.
    EXPECT_EQ(t.find("<|yue|>"), c.vocab == 51866 ? 50358 : -1);
    EXPECT_EQ(t.decode(std::vector<int32_t>{65, 66}), "AB");

    velora_capabilities caps;
    velora_capabilities_init(&caps);
    ASSERT_EQ(velora_model_get_capabilities(m.model, &caps), VELORA_OK);
    EXPECT_EQ(caps.lang_detect, ml);
    EXPECT_EQ(caps.translate, ml);
    EXPECT_EQ(caps.timestamp_kind, VELORA_TIMESTAMPS_SEGMENT);
    ASSERT_EQ(caps.n_languages, c.n_languages);
    EXPECT_STREQ(caps.languages[caps.n_languages - 1], c.last_language);
    ASSERT_EQ(w.language_codes.size(), static_cast<size_t>(c.n_languages));
    if (ml) {
        ASSERT_EQ(w.language_token_ids.size(), static_cast<size_t>(c.n_languages));
        // Language ids are consecutive from 50259, so 99 languages end at 50357 and 100 end at
        // 50358.
        EXPECT_EQ(w.language_token_ids.back(), 50259 + c.n_languages - 1);
        EXPECT_EQ(t.find("<|" + std::string(c.last_language) + "|>"), 50259 + c.n_languages - 1);
    } else {
        EXPECT_TRUE(w.language_token_ids.empty());
    }
    // The catalog is bound from the renamed tensors; the convolution biases are one-dimensional.
    EXPECT_EQ(w.weights.enc_blocks.size(), static_cast<size_t>(c.audio_layers));
    EXPECT_EQ(w.weights.dec_blocks.size(), static_cast<size_t>(c.text_layers));
    EXPECT_EQ(ggml_n_dims(w.weights.conv0_b), 1);
    EXPECT_EQ(ggml_n_dims(w.weights.conv1_b), 1);
    EXPECT_EQ(w.weights.conv0_b->ne[0], 32);
    // The fixture was written with half-precision weights, and the embedding must keep that type.
    EXPECT_EQ(w.weights.dec_token_embd->type, GGML_TYPE_F16);
}

// Layer counts of 2 and 2 match no named size, so that model is plain "whisper". The two large-v3
// rows share encoder depth, mel bins and vocabulary, and the decoder's 4 layers against 32 make
// the turbo name. A vocabulary of 51864 adds ".en".
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyLayout,
    ::testing::Values(
        LayoutCase{"tiny_en", 4, 4, 80, 51864, "whisper-tiny.en", 50257, 50357, 50358, 50362, 50363, 1, "en"},
        LayoutCase{"multilingual_99", 2, 2, 80, 51865, "whisper", 50258, 50358, 50359, 50363, 50364, 99, "su"},
        LayoutCase{"base", 6, 6, 80, 51865, "whisper-base", 50258, 50358, 50359, 50363, 50364, 99, "su"},
        LayoutCase{"small_en", 12, 12, 80, 51864, "whisper-small.en", 50257, 50357, 50358, 50362, 50363, 1, "en"},
        LayoutCase{"medium", 24, 24, 80, 51865, "whisper-medium", 50258, 50358, 50359, 50363, 50364, 99, "su"},
        LayoutCase{"large", 32, 32, 80, 51865, "whisper-large", 50258, 50358, 50359, 50363, 50364, 99, "su"},
        LayoutCase{"large_v3", 32, 32, 128, 51866, "whisper-large-v3", 50258, 50359, 50360, 50364, 50365, 100, "yue"},
        LayoutCase{"large_v3_turbo", 32, 4, 128, 51866, "whisper-large-v3-turbo", 50258, 50359, 50360, 50364, 50365,
                   100, "yue"}),
    [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.label); });

// Built on the first call and shared afterwards. It is handed out as const because the tests vary
// the file through write options and not by changing the fixture.
const WhisperFixture &compact() {
    static const WhisperFixture fx(legacy_profile());
    return fx;
}

// The level is part of the case since the messages differ in it: an unknown tensor is reported as
// information, a repeated or missing one as an error. The load status is the same for all of them.
struct DefectCase {
    const char *label;
    WhisperFixture::BinOptions options;
    velora_log_level level;
    const char *line;
};

class LegacyDefect : public ::testing::TestWithParam<DefectCase> {};

TEST_P(LegacyDefect, IsRefusedWithItsMessage) {
    const DefectCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(compact().write_bin(path, c.options));
    LogCapture log;
    LoadedModel m;
    // The defects lie in the tensor list, so a metadata-only load is enough to find them.
    EXPECT_EQ(whisper_test::load(path, m, true), VELORA_ERR_GGUF_LOAD);
    EXPECT_EQ(m.model, nullptr);
    EXPECT_TRUE(log.has(c.level, c.line)) << c.line;
}

// These three helpers each damage one thing in an otherwise complete file: a tensor the loader has
// no name for, a tensor written twice, or a tensor left out.
WhisperFixture::BinOptions extra(const char *name) {
    WhisperFixture::BinOptions o;
    o.extra_tensors = {name};
    return o;
}
WhisperFixture::BinOptions repeated(const char *name) {
    WhisperFixture::BinOptions o;
    o.repeat_tensors = {name};
    return o;
}
WhisperFixture::BinOptions omitted(const char *name) {
    WhisperFixture::BinOptions o;
    o.omit_tensors = {name};
    return o;
}

// The two missing tensors cover both kinds of name, one with a layer number and one without. Their
// messages give the name in the file and the canonical one, for example
// "decoder.blocks.1.mlp.2.bias" and "dec.blocks.1.ffn.fc2.bias".
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyDefect,
    ::testing::Values(
        DefectCase{"extra_tensor", extra("encoder.extra.weight"), VELORA_LOG_INFO,
                   "whisper-bin: unconsumed .bin tensor \"encoder.extra.weight\" — this loader does not yet support "
                   "it"},
        DefectCase{"repeated_tensor", repeated("decoder.ln.bias"), VELORA_LOG_ERROR,
                   "whisper-bin: duplicate tensor \"decoder.ln.bias\" in .bin"},
        DefectCase{
            "missing_layer_tensor", omitted("decoder.blocks.1.mlp.2.bias"), VELORA_LOG_ERROR,
            "whisper-bin: missing tensor \"decoder.blocks.1.mlp.2.bias\" (canonical \"dec.blocks.1.ffn.fc2.bias\") "
            "— .bin is incomplete or not a whisper model"},
        DefectCase{"missing_static_tensor", omitted("encoder.conv2.bias"), VELORA_LOG_ERROR,
                   "whisper-bin: missing tensor \"encoder.conv2.bias\" (canonical \"enc.conv.1.bias\") — .bin is "
                   "incomplete or not a whisper model"}),
    [](const ::testing::TestParamInfo<DefectCase> &i) { return std::string(i.param.label); });

// Headers that pass the parser's geometry rules but give a model that cannot be built or run.
struct GeometryCase {
    const char *label;
    // Runs on a fixture that already has 1500 encoder positions, and may overwrite any field.
    std::function<void(velora_test::WhisperBinFixture &)> edit;
    const char *line;
};

class LegacyGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(LegacyGeometry, IsRefusedBeforeAnyTensorIsPlaced) {
    const GeometryCase &c = GetParam();
    velora_test::WhisperBinFixture f;
    // A valid encoder length comes first, so the two width cases are refused for their width and
    // not for a short encoder.
    f.n_audio_ctx = 1500;
    f.add_random_tensor("decoder.ln.bias", GGML_TYPE_F32, {8});
    c.edit(f);
    TempDir dir;
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(f.write(path));
    LogCapture log;
    LoadedModel m;
    EXPECT_EQ(whisper_test::load(path, m, true), VELORA_ERR_GGUF_LOAD);
    EXPECT_EQ(m.model, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
}

// The encoder case uses 1499 positions, one below the 1500 that a window needs, which pins the
// limit exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyGeometry,
    ::testing::Values(
        GeometryCase{"audio_width_past_int32_ffn",
                     [](velora_test::WhisperBinFixture &f) {
                         // Four times 536870912 is 2147483648, one more than a signed 32-bit
                         // integer holds, so this is the smallest width that fails. Eight heads
                         // divide it evenly, which keeps the head rule out of the way.
                         f.n_audio_state = 536870912;
                         f.n_audio_head = 8;
                     },
                     "whisper-bin: n_audio_state=536870912 is too large (its feed-forward width 4 x 536870912 does "
                     "not fit 32 bits)"},
        GeometryCase{"text_width_past_int32_ffn",
                     [](velora_test::WhisperBinFixture &f) {
                         // The largest even 32-bit width; its product with 4 is far out of range,
                         // and being even it still divides by the two heads.
                         f.n_text_state = 2147483646;
                         f.n_text_head = 2;
                     },
                     "whisper-bin: n_text_state=2147483646 is too large (its feed-forward width 4 x 2147483646 does "
                     "not fit 32 bits)"},
        GeometryCase{"encoder_shorter_than_a_window", [](velora_test::WhisperBinFixture &f) { f.n_audio_ctx = 1499; },
                     "whisper-bin: n_audio_ctx=1499 cannot hold one 30-second window (3000 mel frames need 1500 "
                     "encoder positions)"}),
    [](const ::testing::TestParamInfo<GeometryCase> &i) { return std::string(i.param.label); });

// A complete file whose encoder has the positions of a 1 s window only would load and then fail
// every run; it is refused at load.
TEST(LegacyLoad, RefusesAModelThatCanNeverRun) {
    const WhisperFixture fx(WhisperProfile::compact());
    TempDir dir;
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(fx.write_bin(path));
    LogCapture log;
    LoadedModel m;
    // This is a full load of a file with its whole tensor set, so the encoder length is the one
    // thing left to refuse.
    EXPECT_EQ(whisper_test::load(path, m), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "whisper-bin: n_audio_ctx=50 cannot hold one 30-second window (3000 mel "
                                          "frames need 1500 encoder positions)"));
}

TEST(LegacyLoad, CopiesWeightsAndInstallsTheFrontEnd) {
    TempDir dir;
    const std::string path = dir.file("m.bin");
    ASSERT_TRUE(compact().write_bin(path));
    LoadedModel m;
    ASSERT_EQ(whisper_test::load(path, m), VELORA_OK);
    const velora::whisper::WhisperModel &w = m.whisper();
    EXPECT_STREQ(velora_model_backend(m.model), "CPU");
    // Weights from a legacy file are held in a buffer of their own and nothing is memory-mapped.
    EXPECT_NE(w.storage.copied, nullptr);
    EXPECT_EQ(w.storage.mapped, nullptr);
    // The slots and filters carry data from the header step to the weight step, and must be empty
    // once the load is done. The path stays on the model.
    EXPECT_TRUE(w.legacy_slots.empty());
    EXPECT_TRUE(w.legacy_mel_filters.empty());
    EXPECT_EQ(w.legacy_path, path);
    ASSERT_TRUE(w.mel.has_value());
    const std::vector<float> filters = whisper_test::get_f32(w.weights.mel_filterbank);
    EXPECT_EQ(filters, compact().values("frontend.mel_filterbank"));
    // The same filter values must be found in three places: the fixture, the bound tensor and the
    // front end built from it.
    EXPECT_EQ(w.mel->filterbank(), filters);
    const std::vector<float> window = whisper_test::get_f32(w.weights.window);
    ASSERT_EQ(window.size(), 400u);
    // The window is periodic: it divides by 400 and not 399, so it is 0 at index 0, 1 at index
    // 200, and would reach 0 again at index 400. The comparison is exact, so the expected value is
    // also computed in double and rounded to float once.
    for (int i = 0; i < 400; ++i)
        EXPECT_EQ(window[i], static_cast<float>(0.5 * (1.0 - std::cos(2.0 * 3.14159265358979323846 * i / 400.0))));
    // A bias from the last decoder layer and one from a convolution stand for the renamed tensors;
    // the fixture looks them up by canonical name.
    EXPECT_EQ(whisper_test::get_f32(w.weights.dec_blocks[1].cross_v_b),
              compact().values("dec.blocks.1.cross_attn.v.bias"));
    EXPECT_EQ(whisper_test::get_f32(w.weights.conv1_b), compact().values("enc.conv.1.bias"));
    velora_session *s = nullptr;
    ASSERT_EQ(velora_session_init(m.model, nullptr, &s), VELORA_OK);
    velora_session_free(s);
}

TEST(LegacyLoad, EntryPointsRefuseMissingArguments) {
    // The pointer starts as a non-null marker, its own address, and must not be followed. Without
    // it the null check after the absent file could not tell a cleared result from an untouched
    // one.
    velora_model *out = reinterpret_cast<velora_model *>(&out);
    EXPECT_EQ(velora::whisper::load_from_bin_header(nullptr, &out), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::whisper::load_from_bin_header("x.bin", nullptr), VELORA_ERR_INVALID_ARGUMENT);
    TempDir dir;
    EXPECT_EQ(velora::whisper::load_from_bin_header(dir.file("absent.bin").c_str(), &out), VELORA_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    velora_model_load_params p;
    velora_model_load_params_init(&p);
    // The weight step needs both the load parameters and a model made by the header step.
    EXPECT_EQ(velora::whisper::load_from_bin_weights(nullptr, out), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::whisper::load_from_bin_weights(&p, nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace
