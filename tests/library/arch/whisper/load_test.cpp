// Loading whisper GGUF files: hyper-parameter validation, languages, capabilities, metadata-only
// loads, catalog binding and sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_session.h"
#include "fixtures/gguf_fixture.h"
#include "fixtures/whisper/whisper_fixture.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::TempDir;
using velora_test::WhisperFixture;
using velora_test::WhisperProfile;
using whisper_test::LoadedModel;

const WhisperFixture &compact() { return velora_test::compact_fixture<WhisperFixture, WhisperProfile>(); }

// Each case spoils a valid header in one of two ways: edit changes or adds keys after the
// defaults, or omit leaves keys out. An empty edit is allowed, as the case with a missing layer
// count shows.
struct HeaderCase {
    const char *label;
    std::function<void(GgufFixture &)> edit;
    std::vector<std::string> omit;
    velora_status status;
    const char *line; // logged at error level
};

class HeaderRefusal : public ::testing::TestWithParam<HeaderCase> {};

// Metadata only: the header hook reads and validates every key without any tensor.
TEST_P(HeaderRefusal, RefusesWithItsMessage) {
    const HeaderCase &c = GetParam();
    TempDir dir;
    WhisperFixture::GgufOptions o;
    o.with_tensors = false;
    o.edit = c.edit;
    // The omitted keys are added to the option's own set, so anything it already holds is kept.
    o.omit_keys.insert(c.omit.begin(), c.omit.end());
    const std::string path = dir.file("h.gguf");
    ASSERT_TRUE(compact().write_gguf(path, o));
    LogCapture log;
    LoadedModel m;
    // The path alone selects the GGUF loader here; the flag asks for metadata only.
    EXPECT_EQ(whisper_test::load(path, m, true), c.status);
    EXPECT_EQ(m.model, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
}

// These helpers return an edit that sets one key. The lambda copies the key pointer and not its
// text, so the key must outlive the edit; string literals do.
std::function<void(GgufFixture &)> u32(const char *key, uint32_t v) {
    return [=](GgufFixture &f) { f.set_u32(key, v); };
}
// Both the key and the value are kept as pointers here, so the same lifetime rule holds for the
// two of them.
std::function<void(GgufFixture &)> str(const char *key, const char *v) {
    return [=](GgufFixture &f) { f.set_str(key, v); };
}
std::function<void(GgufFixture &)> flag(const char *key, bool v) {
    return [=](GgufFixture &f) { f.set_bool(key, v); };
}

// The starting header is valid, with a width of 64, 80 mel bins and 51865 vocabulary entries, so
// each row breaks one rule and names it in its message. The numbers in the messages show which
// check fired: 64 does not divide by 5 or 3, and a start token of 51865 is the first id past the
// end, since ids run from 0 to 51864. Keys of the wrong type are refused and not converted, even
// an integer 8000 for a float.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderRefusal,
    ::testing::Values(
        HeaderCase{"encoder_heads_zero",
                   u32("stt.whisper.encoder.n_heads", 0),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: encoder hparams must be positive"},
        HeaderCase{"encoder_positions_zero",
                   u32("stt.whisper.encoder.max_source_positions", 0),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: encoder hparams must be positive"},
        HeaderCase{"encoder_heads_do_not_divide",
                   u32("stt.whisper.encoder.n_heads", 5),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: encoder d_model (64) not divisible by n_heads (5)"},
        HeaderCase{"vocab_zero",
                   u32("stt.whisper.decoder.vocab_size", 0),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: decoder hparams must be positive"},
        HeaderCase{"decoder_heads_do_not_divide",
                   u32("stt.whisper.decoder.n_heads", 3),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: decoder d_model (64) not divisible by n_heads (3)"},
        HeaderCase{"widths_differ",
                   u32("stt.whisper.decoder.d_model", 128),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: encoder d_model (64) != decoder d_model (128); cross-attention would mismatch"},
        HeaderCase{"activation_relu",
                   str("stt.whisper.encoder.activation", "relu"),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: only \"gelu\" activation is supported (enc=\"relu\", dec=\"gelu\")"},
        HeaderCase{"untied_embeddings",
                   flag("stt.whisper.decoder.tie_word_embeddings", false),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                   "tensor in the catalog)"},
        HeaderCase{"scaled_embedding",
                   flag("stt.whisper.decoder.scale_embedding", true),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
                   "apply the sqrt(d_model) embed scale)"},
        HeaderCase{"mel_counts_differ",
                   u32("stt.frontend.num_mels", 128),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: frontend num_mels (128) != encoder num_mel_bins (80)"},
        HeaderCase{"huge_fft",
                   [](GgufFixture &f) {
                       // The window length moves with the transform size, so the rule that the two
                       // must be equal holds and the size limit is what refuses.
                       f.set_u32("stt.frontend.n_fft", 200000001);
                       f.set_u32("stt.frontend.win_length", 200000001);
                   },
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: frontend n_fft (200000001) or num_mels (80) too large (at most 8192 and 1024)"},
        HeaderCase{"huge_mel_count",
                   [](GgufFixture &f) {
                       // One above the limit of 1024. Both mel counts change together, because a
                       // difference between them has its own refusal.
                       f.set_u32("stt.frontend.num_mels", 1025);
                       f.set_u32("stt.whisper.encoder.num_mel_bins", 1025);
                   },
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: frontend n_fft (400) or num_mels (1025) too large (at most 8192 and 1024)"},
        HeaderCase{"rate_8k",
                   u32("stt.frontend.sample_rate", 8000),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: unsupported frontend sample_rate=8000 (only 16000 Hz)"},
        HeaderCase{"hop_above_window",
                   u32("stt.frontend.hop_length", 2560),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: frontend hop_length (2560) > win_length (400)"},
        HeaderCase{"f_max_above_nyquist",
                   [](GgufFixture &f) { f.set_f32("stt.frontend.f_max", 6.8e6f); },
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: frontend f_max=6800000.000000 is above half the sample rate (16000 Hz)"},
        HeaderCase{"hop_zero",
                   u32("stt.frontend.hop_length", 0),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: frontend dimensions must be positive"},
        HeaderCase{"short_window",
                   u32("stt.frontend.win_length", 200),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: frontend win_length (200) != n_fft (400); only full-length window is supported"},
        HeaderCase{"fbank_frontend",
                   str("stt.frontend.type", "fbank"),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
        HeaderCase{"hamming_window",
                   str("stt.frontend.window", "hamming_periodic"),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: unsupported frontend window \"hamming_periodic\" (only \"hann\"/\"hann_periodic\" is "
                   "supported)"},
        HeaderCase{"per_feature_normalize",
                   str("stt.frontend.normalize", "per_feature"),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
        HeaderCase{"htk_mel_norm",
                   str("stt.frontend.mel_norm", "htk"),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
        HeaderCase{"constant_padding",
                   str("stt.frontend.pad_mode", "constant"),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
        HeaderCase{"not_centred",
                   flag("stt.frontend.center", false),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: non-centered STFT is not supported"},
        HeaderCase{"dither",
                   [](GgufFixture &f) { f.set_f32("stt.frontend.dither", 0.5f); },
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: stt.frontend.dither=0.5 is not supported (frontend is deterministic; expected 0.0)"},
        HeaderCase{"suppress_tokens_as_strings",
                   [](GgufFixture &f) {
                       // The key expects integers; strings that look like numbers are still the
                       // wrong type.
                       f.set_str_array("stt.whisper.suppress_tokens", {"1", "2"});
                   },
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        HeaderCase{"sot_as_string",
                   str("stt.whisper.sot_token_id", "50258"),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: KV stt.whisper.sot_token_id has wrong type"},
        HeaderCase{"f_max_as_integer",
                   u32("stt.frontend.f_max", 8000),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: KV stt.frontend.f_max has wrong type"},
        HeaderCase{"encoder_layers_missing",
                   nullptr,
                   {"stt.whisper.encoder.n_layers"},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type"},
        HeaderCase{"task_token_outside_vocabulary",
                   u32("stt.whisper.transcribe_token_id", 60000),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: transcribe_token_id (60000) is outside the vocabulary (vocab_size "
                   "51865)"},
        HeaderCase{"start_token_outside_vocabulary",
                   u32("stt.whisper.decoder_start_token_id", 51865),
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: decoder_start_token_id (51865) is outside the vocabulary (vocab_size 51865)"},
        HeaderCase{"language_without_token",
                   [](GgufFixture &f) {
                       // Language detection is on in this header, so each listed language needs a
                       // token of its own. English has one and the made-up code does not.
                       f.set_str_array("general.languages", {"en", "xx"});
                   },
                   {},
                   VELORA_ERR_GGUF_LOAD,
                   "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"}),
    [](const ::testing::TestParamInfo<HeaderCase> &i) { return std::string(i.param.label); });

// Writes a header without tensors and loads it for metadata. The options are copied, so the
// caller's stay as they were, and the caller supplies the directory, so the file remains for as
// long as the test needs it. The write is checked with EXPECT because the ASSERT macros return
// without a value and cannot be used in a function that returns a status.
velora_status load_header_only(const WhisperFixture::GgufOptions &base, LoadedModel &m, TempDir &dir) {
    WhisperFixture::GgufOptions o = base;
    o.with_tensors = false;
    const std::string path = dir.file("h.gguf");
    EXPECT_TRUE(compact().write_gguf(path, o));
    return whisper_test::load(path, m, true);
}

TEST(WhisperHeader, MetadataOnlyLoadHasTheFamilyInvariants) {
    TempDir dir;
    LoadedModel m;
    ASSERT_EQ(load_header_only({}, m, dir), VELORA_OK);
    EXPECT_TRUE(m.model->metadata_only);
    EXPECT_STREQ(velora_model_arch_string(m.model), "whisper");
    // No backend is chosen when no weights are loaded, so the name is an empty string.
    EXPECT_STREQ(velora_model_backend(m.model), "");
    const velora::whisper::WhisperModel &w = m.whisper();
    EXPECT_EQ(w.variant, "whisper-compact");
    EXPECT_EQ(w.roles, static_cast<uint32_t>(VELORA_ROLE_ASR));
    // The mask tests that these seven bits are set and says nothing about the others. Some of them
    // are checked by name below.
    EXPECT_EQ(w.features & 0x58fu, 0x58fu);
    EXPECT_TRUE(velora_model_supports(m.model, VELORA_FEATURE_VOCABULARY));
    EXPECT_TRUE(velora_model_supports(m.model, VELORA_FEATURE_CONTEXT_PROMPT));
    EXPECT_TRUE(velora_model_supports(m.model, VELORA_FEATURE_TRANSCRIPT_PREFIX));
    EXPECT_FALSE(velora_model_supports(m.model, VELORA_FEATURE_PNC));
    velora_capabilities caps;
    velora_capabilities_init(&caps);
    ASSERT_EQ(velora_model_get_capabilities(m.model, &caps), VELORA_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamp_kind, VELORA_TIMESTAMPS_SEGMENT);
    EXPECT_TRUE(caps.lang_detect);
    EXPECT_TRUE(caps.translate);
    EXPECT_FALSE(caps.streaming);
    // The count is asserted, not just expected, because index 98 is read right after it.
    ASSERT_EQ(caps.n_languages, 99);
    EXPECT_STREQ(caps.languages[0], "en");
    EXPECT_STREQ(caps.languages[98], "su");
    // Language i has the token start-of-transcript + 1 + i.
    ASSERT_EQ(w.language_codes.size(), 99u);
    ASSERT_EQ(w.language_token_ids.size(), 99u);
    // With the start token at 50258 the first language is 50259, and the last of 99 is 50258 + 1 +
    // 98 = 50357.
    EXPECT_EQ(w.language_token_ids.front(), 50259);
    EXPECT_EQ(w.language_token_ids.back(), 50357);
    // Hyper-parameters and tokens as written.
    EXPECT_EQ(w.hparams.encoder.n_layers, 2);
    EXPECT_EQ(w.hparams.decoder.vocab_size, 51865);
    EXPECT_EQ(w.hparams.sot_token_id, 50258);
    EXPECT_EQ(w.hparams.no_timestamps_token_id, 50363);
    EXPECT_EQ(w.hparams.prev_sot_token_id, 50361);
    // These lists and the ids above are read from keys in the file, unlike in the legacy layout,
    // where they are derived from the vocabulary size.
    EXPECT_EQ(w.hparams.begin_suppress_tokens, (std::vector<int32_t>{220, 50257}));
    // The compact window is 100 frames over 16000 samples, which is 160 samples a frame and one
    // second in all.
    EXPECT_EQ(w.hparams.frontend.nb_max_frames, 100);
    EXPECT_EQ(w.hparams.frontend.n_samples, 16000);
    EXPECT_FLOAT_EQ(w.hparams.frontend.f_max, 8000.0f);
    // The file names another pre-tokenizer.
    EXPECT_EQ(w.vocab.pre, "gpt2");
    EXPECT_EQ(w.vocab.find("<|notimestamps|>"), 50363);
    // The front end is built from tensors, so a header-only model has none.
    EXPECT_FALSE(w.mel.has_value());
    // A metadata-only model refuses sessions.
    velora_session *s = nullptr;
    EXPECT_EQ(velora_session_init(m.model, nullptr, &s), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

// Leaves out a dozen keys at once and reads back what the loader puts in their place. Most fall
// back to a working value, while the counts and the previous-text token fall back to 0 and -1,
// which mean that the file gave none.
TEST(WhisperHeader, OptionalKeysTakeTheirDefaults) {
    TempDir dir;
    WhisperFixture::GgufOptions o;
    o.omit_keys = {"stt.whisper.sot_token_id",
                   "stt.whisper.suppress_tokens",
                   "stt.frontend.f_max",
                   "stt.frontend.pad_mode",
                   "stt.frontend.center",
                   "stt.frontend.mel_norm",
                   "stt.frontend.nb_max_frames",
                   "stt.frontend.n_samples",
                   "stt.whisper.prev_sot_token_id",
                   "stt.capability.translate",
                   "stt.whisper.decoder.tie_word_embeddings"};
    // The usual start token is 50258, equal to the omitted one. Moving it to 50259 shows that the
    // missing id is taken from the decoder start token and not from a constant.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.whisper.decoder_start_token_id", 50259); };
    LoadedModel m;
    ASSERT_EQ(load_header_only(o, m, dir), VELORA_OK);
    const velora::whisper::WhisperHParams &h = m.whisper().hparams;
    EXPECT_EQ(h.sot_token_id, 50259); // the decoder start token
    EXPECT_TRUE(h.suppress_tokens.empty());
    // The default upper frequency is half of the 16000 Hz sample rate.
    EXPECT_FLOAT_EQ(h.frontend.f_max, 8000.0f);
    EXPECT_EQ(h.frontend.pad_mode, "reflect");
    EXPECT_TRUE(h.frontend.center);
    EXPECT_EQ(h.frontend.mel_norm, "slaney");
    EXPECT_EQ(h.frontend.nb_max_frames, 0);
    EXPECT_EQ(h.frontend.n_samples, 0);
    EXPECT_EQ(h.prev_sot_token_id, -1);
    // The two translation flags part here. The hyper-parameter becomes false without its key,
    // while the capability block keeps the value set for the family, so code that reads one cannot
    // rely on the other.
    EXPECT_FALSE(h.translate);
    EXPECT_TRUE(h.decoder.tie_word_embeddings);
    // The capability block keeps the family's translation flag when the key is absent.
    EXPECT_TRUE(m.whisper().caps.translate);
}

// Both spellings name the periodic window, and the header check accepts either.
TEST(WhisperHeader, BothHannWindowNamesLoad) {
    for (const char *name : {"hann", "hann_periodic"}) {
        TempDir dir;
        WhisperFixture::GgufOptions o;
        o.edit = [name](GgufFixture &f) { f.set_str("stt.frontend.window", name); };
        LoadedModel m;
        EXPECT_EQ(load_header_only(o, m, dir), VELORA_OK) << name;
    }
}

TEST(WhisperHeader, LanguagesWithoutDetectionNeedNoLanguageTokens) {
    TempDir dir;
    WhisperFixture::GgufOptions o;
    o.edit = [](GgufFixture &f) {
        // A copy of the fixture's pieces is edited, so the shared fixture stays as it was.
        std::vector<std::string> pieces = compact().gguf_pieces();
        // The two language pieces are renamed in place, for example to "<|gone|><|en|>". Removing
        // them would shift the id of each later piece and break the control tokens.
        for (std::string &p : pieces)
            if (p == "<|en|>" || p == "<|de|>") p = "<|gone|>" + p;
        f.set_str_array("tokenizer.ggml.tokens", pieces);
        f.set_str_array("general.languages", {"en", "", "de"});
        // With detection left on, the missing pieces would refuse this file, as in the case of a
        // language without a token.
        f.set_bool("stt.capability.lang_detect", false);
    };
    LoadedModel m;
    ASSERT_EQ(load_header_only(o, m, dir), VELORA_OK);
    // The empty entry is dropped while the order of the others is kept.
    EXPECT_EQ(m.whisper().language_codes, (std::vector<std::string>{"en", "de"}));
    // Without detection no ids are looked up, so the id list is empty although two codes are
    // listed; the lists have equal length only when detection is on.
    EXPECT_TRUE(m.whisper().language_token_ids.empty());
    EXPECT_FALSE(m.whisper().caps.lang_detect);
}

TEST(WhisperHeader, EmptyLanguageEntriesAreSkipped) {
    TempDir dir;
    WhisperFixture::GgufOptions o;
    o.edit = [](GgufFixture &f) { f.set_str_array("general.languages", {"", "de", "", "ja"}); };
    LoadedModel m;
    ASSERT_EQ(load_header_only(o, m, dir), VELORA_OK);
    EXPECT_EQ(m.whisper().language_codes, (std::vector<std::string>{"de", "ja"}));
    // The ids are found by the token's text and not by the place in the list. German is 50259 + 2
    // and Japanese 50259 + 7, whereas counting list positions would give 50259 and 50260.
    EXPECT_EQ(m.whisper().language_token_ids, (std::vector<int32_t>{50261, 50266}));
}

// Full loads of the compact model with its weights.
TEST(WhisperLoad, GgufLoadsWeightsFrontEndAndSessions) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(compact().write_gguf(path));
    LoadedModel m;
    ASSERT_EQ(whisper_test::load(path, m), VELORA_OK);
    const velora::whisper::WhisperModel &w = m.whisper();
    EXPECT_FALSE(w.metadata_only);
    EXPECT_STREQ(velora_model_backend(m.model), "CPU");
    EXPECT_EQ(w.primary_backend, w.plan.primary);
    // Asserted first, since the lines below read through the optional.
    ASSERT_TRUE(w.mel.has_value());
    EXPECT_EQ(w.mel->config().num_mels, 80);
    // The header calls this step "whisper_logmel", the one value the loader accepts; the front
    // end's own configuration uses another name for it.
    EXPECT_EQ(w.mel->config().normalize, "per_utterance");
    // The filters must reach the front end bit for bit, so the vectors are compared without a
    // tolerance.
    EXPECT_EQ(w.mel->filterbank(), compact().values("frontend.mel_filterbank"));
    // Both counts are asserted before any block is indexed.
    ASSERT_EQ(w.weights.enc_blocks.size(), 2u);
    ASSERT_EQ(w.weights.dec_blocks.size(), 2u);
    EXPECT_STREQ(ggml_get_name(w.weights.dec_blocks[1].fc2_b), "dec.blocks.1.ffn.fc2.bias");
    // In ggml the first dimension of a weight matrix is its input width, here the model width of
    // 64.
    EXPECT_EQ(w.weights.enc_blocks[0].attn_k_w->ne[0], 64);

    velora_session_params sp;
    velora_session_params_init(&sp);
    // Values chosen to differ from a default session make it visible that they are copied into the
    // new session.
    sp.n_threads = 3;
    sp.kv_type = 1;
    velora_session *s = nullptr;
    ASSERT_EQ(velora_session_init(m.model, &sp, &s), VELORA_OK);
    // The cast is valid because the model that made this session is a whisper model; the public
    // type does not show the family.
    auto *ws = static_cast<velora::whisper::WhisperSession *>(s);
    EXPECT_EQ(ws->n_threads, 3);
    EXPECT_EQ(ws->kv_type, 1);
    EXPECT_TRUE(ws->enc_flash);
    EXPECT_TRUE(ws->dec_flash);
    EXPECT_EQ(ws->kv.n_seq, 1);
    // The cache tensors do not exist yet. A session starts with its settings alone and gets the
    // cache when something is decoded.
    EXPECT_EQ(ws->kv.self_k, nullptr);
    // The requests are 1 MiB, 512 KiB and 2 MiB. The first creates the context, the second is
    // served by it, and the third needs a larger one. Pointers into the context must not be kept
    // across such a call, since even the one that fits resets it.
    ASSERT_TRUE(velora::graph_exec::ensure_compute_ctx(*ws, 1u << 20));
    ggml_context *first = ws->graph_ctx;
    ASSERT_TRUE(velora::graph_exec::ensure_compute_ctx(*ws, 1u << 19)); // fits: reset, same context
    EXPECT_EQ(ws->graph_ctx, first);
    ASSERT_TRUE(velora::graph_exec::ensure_compute_ctx(*ws, 1u << 21)); // grows
    // The recorded size is exactly the size asked for, with no rounding up.
    EXPECT_EQ(ws->compute_ctx_size, 1u << 21);
    // Releasing the scratch clears both the size and the pointer, so a later request starts again
    // from nothing.
    ws->release_scratch();
    EXPECT_EQ(ws->compute_ctx_size, 0u);
    EXPECT_EQ(ws->graph_ctx, nullptr);
    velora_session_free(s);
}

TEST(WhisperLoad, SessionFlashSwitchesFollowTheEnvironment) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(compact().write_gguf(path));
    LoadedModel m;
    ASSERT_EQ(whisper_test::load(path, m), VELORA_OK);
    ::setenv("VELORA_NO_FLASH", "1", 1);
    velora_session *s = nullptr;
    ASSERT_EQ(velora_session_init(m.model, nullptr, &s), VELORA_OK);
    ::unsetenv("VELORA_NO_FLASH");
    // The model was loaded before the variable was set and the variable is gone by now, so the
    // switches were read while the session was created and are stored in it. Both the encoder and
    // the decoder follow the one variable.
    EXPECT_FALSE(static_cast<velora::whisper::WhisperSession *>(s)->enc_flash);
    EXPECT_FALSE(static_cast<velora::whisper::WhisperSession *>(s)->dec_flash);
    velora_session_free(s);
    // Another family's model is refused.
    velora_test::expect_foreign_model_refused(velora::whisper::whisper_init_context);
}

// A case rewrites the types of some tensors or leaves some out, then names the status and, for a
// refusal, part of the message. A null fragment means that the load succeeds and no line is looked
// for.
struct BindCase {
    const char *label;
    std::map<std::string, ggml_type> types;
    std::vector<std::string> omit;
    velora_status status;
    const char *fragment; // part of the error line, or NULL
};

class CatalogBinding : public ::testing::TestWithParam<BindCase> {};

TEST_P(CatalogBinding, BindsOrRefusesTheTensor) {
    const BindCase &c = GetParam();
    TempDir dir;
    WhisperFixture::GgufOptions o;
    o.types = c.types;
    o.omit_tensors.insert(c.omit.begin(), c.omit.end());
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(compact().write_gguf(path, o));
    LogCapture log;
    LoadedModel m;
    // Tensors are needed here, so this is a full load, in contrast to the header cases.
    EXPECT_EQ(whisper_test::load(path, m), c.status);
    if (c.fragment != nullptr) {
        EXPECT_TRUE(log.contains(c.fragment)) << c.fragment;
    }
}

// An attention weight may be quantized, and 64 values a row fill two 32-value blocks. Layer norms
// and decoder positions accept no such freedom: a quantized norm or a half-precision position
// table is a type mismatch. The missing tensors cover one inside a layer and one of the front end.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogBinding,
    ::testing::Values(BindCase{"q5_0_query", {{"enc.blocks.0.attn.q.weight", GGML_TYPE_Q5_0}}, {}, VELORA_OK, nullptr},
                      BindCase{"q4_0_layer_norm",
                               {{"enc.blocks.1.norm_ffn.weight", GGML_TYPE_Q4_0}},
                               {},
                               VELORA_ERR_GGUF_LOAD,
                               "whisper: tensor \"enc.blocks.1.norm_ffn.weight\" type mismatch"},
                      BindCase{"f16_positions",
                               {{"dec.pos_emb.weight", GGML_TYPE_F16}},
                               {},
                               VELORA_ERR_GGUF_LOAD,
                               "whisper: tensor \"dec.pos_emb.weight\" type mismatch"},
                      BindCase{"missing_decoder_query_bias",
                               {},
                               {"dec.blocks.0.self_attn.q.bias"},
                               VELORA_ERR_GGUF_LOAD,
                               "whisper: missing tensor \"dec.blocks.0.self_attn.q.bias\""},
                      BindCase{"missing_window",
                               {},
                               {"frontend.window"},
                               VELORA_ERR_GGUF_LOAD,
                               "whisper: missing tensor \"frontend.window\""}),
    [](const ::testing::TestParamInfo<BindCase> &i) { return std::string(i.param.label); });

// A layer count that the file's tensors cannot hold is refused before per-layer records are made.
struct LayerCountCase {
    const char *label;
    const char *key;
    // Multiplied by the tensors of one layer, 15 for the encoder and 24 for the decoder, and
    // compared with the tensors in the file. Seven encoder layers need 105, more than the 91
    // present; six would need 90 and pass this check. For 2147483647 decoder layers the product is
    // 51539607528, which does not fit 32 bits, so the count has to be done in 64.
    uint32_t layers;
    const char *line;
};

class LayerCount : public ::testing::TestWithParam<LayerCountCase> {};

TEST_P(LayerCount, IsRefusedNamingTheKey) {
    const LayerCountCase &c = GetParam();
    TempDir dir;
    WhisperFixture::GgufOptions o;
    // Only the number in the header changes; the file still holds the tensors of two layers on
    // each side.
    o.edit = u32(c.key, c.layers);
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(compact().write_gguf(path, o));
    LogCapture log;
    LoadedModel m;
    // The message must come from the count itself. If layers were bound first, the load would end
    // with a missing tensor of layer 2 instead.
    EXPECT_EQ(whisper_test::load(path, m), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
}

// The compact file holds 91 tensors: 2 front-end, 7 + 2 x 15 encoder, 4 + 2 x 24 decoder.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayerCount,
    ::testing::Values(LayerCountCase{"encoder_million", "stt.whisper.encoder.n_layers", 1000000,
                                     "whisper: stt.whisper.encoder.n_layers=1000000 needs 15000000 layer tensors but "
                                     "the model holds only 91 tensors"},
                      LayerCountCase{"encoder_seven", "stt.whisper.encoder.n_layers", 7,
                                     "whisper: stt.whisper.encoder.n_layers=7 needs 105 layer tensors but the model "
                                     "holds only 91 tensors"},
                      LayerCountCase{"decoder_int32_max", "stt.whisper.decoder.n_layers", 2147483647,
                                     "whisper: stt.whisper.decoder.n_layers=2147483647 needs 51539607528 layer tensors "
                                     "but the model holds only 91 tensors"}),
    [](const ::testing::TestParamInfo<LayerCountCase> &i) { return std::string(i.param.label); });

TEST(WhisperLoad, WrongSizedFilterbankIsRefused) {
    TempDir dir;
    WhisperFixture::GgufOptions o;
    // The regular tensor is left out so that the name occurs once in the file, with the wrong
    // shape.
    o.omit_tensors = {"frontend.mel_filterbank"};
    o.edit = [](GgufFixture &f) {
        // A transform of 400 samples has 400 / 2 + 1 = 201 frequency bins, so 200 is one too few.
        // The 80 mel bins are right.
        f.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {200, 80}, std::vector<float>(200 * 80, 0.0f));
    };
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(compact().write_gguf(path, o));
    LogCapture log;
    LoadedModel m;
    EXPECT_EQ(whisper_test::load(path, m), VELORA_ERR_GGUF_LOAD);
    // The name of the tensor is enough here; the rest of the line is left open.
    EXPECT_TRUE(log.contains("frontend.mel_filterbank"));
}

} // namespace
