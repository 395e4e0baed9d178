// Whisper held against an independent implementation: transformers' WhisperForConditionalGeneration
// and WhisperFeatureExtractor. tests/reference/whisper/model.gguf is a seeded checkpoint of the
// compact geometry written by the converter (tools/convert whisper), and
// golden.gguf holds the reference's outputs for three generated recordings; both are made by
// tools/reference/whisper-golden. The model stores its matrices as Q8_0 and the reference model
// holds exactly those values, so the F32 and F16 models below are widened or rounded copies.
//
// Errors are max |ours - reference| / (1 + |reference|).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "arch/whisper/decode_window.h"
#include "arch/whisper/encode_window.h"
#include "arch/whisper/graphs.h"
#include "arch/whisper/run_setup.h"
#include "arch/whisper/segments.h"
#include "arch/whisper/token_choice.h"
#include "arch/whisper/whisper_session.h"
#include "arch/whisper/window_prompt.h"
#include "harness.h"
#include "support/reference_case.h"
#include "support/temp_dir.h"

namespace {

using velora::whisper::WhisperModel;
using velora::whisper::WhisperSession;
using velora_test::GoldenFile;
using velora_test::max_scaled_error;
using namespace whisper_test;

// Log-mel features: float32 spectra and mel products in both, the log in float64 here (observed
// 3e-5 at most).
constexpr double k_tol_mel = 2e-4;

struct Variant {
    const char *name;
    ggml_type matrices;
    double tol_encoder; // encoder output on the reference's features
    double tol_logits;  // teacher-forced raw logits on the reference's encoder output
    // A step at which the reference's best score beats the next by less than this is a near tie:
    // the choice may legitimately go either way, so it is not compared (about twice the largest
    // error of a score difference).
    float tie_margin;
};

// F32: float32 against float32 with other summation orders (observed 2e-6 and 1.3e-6).
// F16: the weights rounded to F16, and ggml rounds the activations to F16 in the products and
// keeps the decoder cache in F16 (observed 1.4e-3 and 1.7e-3).
const Variant k_variants[] = {
    {"F32", GGML_TYPE_F32, 2e-5, 2e-5, 1e-4f},
    {"F16", GGML_TYPE_F16, 1e-2, 1e-2, 2e-2f},
};

void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

// Checks an error against its bound and shows it, so that the margins stay visible.
void expect_within(double error, double bound, const char *what) {
    std::printf("[ reference ] %s: error %.3g (bound %.3g)\n", what, error, bound);
    EXPECT_LT(error, bound) << what;
}

// ---- the generated recordings (the same recipe as tools/reference/whisper_case.py) -----------

std::vector<uint32_t> xorshift32(uint32_t x, size_t n) {
    std::vector<uint32_t> out(n);
    for (uint32_t &v : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = x;
    }
    return out;
}

int16_t to_pcm16(double x) {
    const double r = std::nearbyint(x * 32767.0);
    return static_cast<int16_t>(std::min(32767.0, std::max(-32768.0, r)));
}

std::vector<int16_t> recording(const std::string &name) {
    constexpr double k_pi = 3.14159265358979323846;
    constexpr double sr = 16000.0;
    std::vector<int16_t> out;
    if (name == "sweep") {
        const double n = 16000.0, f0 = 200.0, f1 = 3000.0;
        for (int k = 0; k < 16000; ++k) {
            const double i = k;
            const double phase = 2.0 * k_pi * (f0 * i + 0.5 * (f1 - f0) * i * i / n) / sr;
            out.push_back(to_pcm16(0.5 * std::sin(phase)));
        }
    } else if (name == "noise") {
        for (uint32_t v : xorshift32(12345, 12800))
            out.push_back(to_pcm16((static_cast<double>(v >> 16) - 32768.0) / 32768.0 * 0.3));
    } else if (name == "mix") {
        const std::vector<uint32_t> noise = xorshift32(777, 16000);
        for (int k = 0; k < 16000; ++k) {
            const double tone = 0.4 * std::sin(2.0 * k_pi * 440.0 * k / sr);
            out.push_back(to_pcm16(tone + (static_cast<double>(noise[k] >> 16) - 32768.0) / 32768.0 * 0.1));
        }
    }
    return out;
}

std::string fnv1a64(const std::vector<int16_t> &pcm) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (int16_t s : pcm) {
        const uint16_t u = static_cast<uint16_t>(s);
        for (uint8_t b : {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)}) {
            h ^= b;
            h *= 0x100000001B3ull;
        }
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

std::vector<float> as_float(const std::vector<int16_t> &pcm) {
    std::vector<float> out;
    for (int16_t s : pcm)
        out.push_back(static_cast<float>(s) / 32768.0f);
    return out;
}

// ---- the committed files ----------------------------------------------------------------------

const GoldenFile &golden() {
    static GoldenFile g(velora_test::reference_file("whisper", "golden.gguf"));
    return g;
}

std::vector<std::string> recording_names() { return golden().strs("reference.recordings"); }

// The prefix of recording k's golden tensors.
std::string rec(size_t k) { return "rec." + std::to_string(k) + "."; }

// One model per variant, retyped from the committed file and loaded once.
struct ReferenceModel {
    explicit ReferenceModel(const Variant &v) {
        path = dir.file(std::string("model-") + v.name + ".gguf");
        const std::vector<ggml_type> from = v.matrices == GGML_TYPE_F32
                                                ? std::vector<ggml_type>{GGML_TYPE_Q8_0, GGML_TYPE_F16}
                                                : std::vector<ggml_type>{GGML_TYPE_Q8_0};
        ok = velora_test::retype_model(velora_test::reference_file("whisper", "model.gguf"), path, from, v.matrices) &&
             load(path, model) == VELORA_OK;
    }
    const WhisperModel &m() const { return model.whisper(); }

    velora_test::TempDir dir;
    std::string path;
    LoadedModel model;
    bool ok = false;
};

ReferenceModel &reference_model(const Variant &v) {
    static ReferenceModel f32(k_variants[0]);
    static ReferenceModel f16(k_variants[1]);
    return v.matrices == GGML_TYPE_F32 ? f32 : f16;
}

using velora_test::frame_major;

// The run options of the reference's generate(): language forced, timestamps off, greedy, one attempt.
struct GreedyOptions {
    GreedyOptions() {
        velora_run_params_init(&params);
        velora_whisper_run_ext_init(&ext);
        params.language = "en";
        params.timestamps = VELORA_TIMESTAMPS_NONE;
        ext.temperature = 0.0f;
        ext.temperature_inc = 0.0f;
        ext.seed = 1;
        params.ext = &ext;
    }
    velora_run_params params;
    velora_whisper_run_ext ext;
};

// Sessions on one thread: a decode is many small graphs, whose thread barriers cost far more than
// their work on a busy machine.
struct OneThread {
    OneThread() {
        velora_session_params_init(&params);
        params.n_threads = 1;
    }
    velora_session_params params;
};
const OneThread &one_thread() {
    static const OneThread t;
    return t;
}

// A run's steps for one window, up to the decoded window: the decoder input D and the tokens T.
struct WindowResult {
    std::vector<int32_t> input;
    velora::whisper::WindowDecode decode;
};

bool decode_recording(const WhisperModel &m, velora_session *base, const std::vector<float> &pcm, WindowResult &out) {
    using namespace velora::whisper;
    WhisperSession &s = static_cast<WhisperSession &>(*base);
    GreedyOptions o;
    WhisperRunSettings rs;
    read_model_constants(m, rs);
    if (resolve_task_and_language(m, o.params, rs, false) != VELORA_OK) return false;
    if (resolve_run_options(o.params, rs, false) != VELORA_OK) return false;
    std::vector<float> padded(static_cast<size_t>(rs.n_samples_30), 0.0f);
    std::copy(pcm.begin(), pcm.end(), padded.begin());
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    if (m.mel->compute(padded.data(), padded.size(), mel, n_mels, n_frames) != 0) return false;
    if (n_frames != rs.n_max_frames) return false;
    const std::vector<float> window = frame_major(mel, n_mels, n_frames);
    int t_enc = 0;
    if (run_whisper_encoder_on_window(s, m, window.data(), n_mels, n_frames, false, t_enc) != VELORA_OK) return false;
    if (prepare_cross_attention(s, m, t_enc) != VELORA_OK) return false;
    const DecoderInputTail tail{rs.sot, rs.multilingual, rs.lang_token, rs.task_token, rs.timestamps, rs.no_ts};
    out.input = build_decoder_input({}, tail, {}, true);
    std::mt19937 gen = make_generator(rs.ext.seed);
    return decode_window(s, m, rs, out.input, 0, t_enc, gen, out.decode) == VELORA_OK;
}

std::vector<int32_t> head(const std::vector<int32_t> &v, size_t n) {
    return std::vector<int32_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

// ---- the checks -------------------------------------------------------------------------------

TEST(WhisperReference, CommittedFilesAndRecordings) {
    ASSERT_TRUE(golden().ok()) << velora_test::reference_file("whisper", "golden.gguf");
    EXPECT_EQ(golden().str("reference.family"), "whisper");
    ASSERT_EQ(recording_names().size(), 3u);
    for (size_t k = 0; k < recording_names().size(); ++k) {
        const std::string p = rec(k);
        const std::vector<int16_t> pcm = recording(recording_names()[k]);
        EXPECT_EQ(pcm.size(), golden().u32(p + "n_samples")) << recording_names()[k];
        // The recording is made here the same way as by the reference script.
        EXPECT_EQ(fnv1a64(pcm), golden().str(p + "pcm_fnv1a64")) << recording_names()[k];
    }
    for (const Variant &v : k_variants)
        EXPECT_TRUE(reference_model(v).ok) << v.name;
}

// What the converter took from the checkpoint's config, generation and preprocessor files: the
// compact geometry and whisper's token layout over a vocabulary of 320 ordinary pieces.
TEST(WhisperReference, ConverterKeepsTheCheckpointSettings) {
    const ReferenceModel &rm = reference_model(k_variants[0]);
    ASSERT_TRUE(rm.ok);
    const velora::whisper::WhisperHParams &hp = rm.m().hparams;
    EXPECT_EQ(hp.encoder.n_layers, 2);
    EXPECT_EQ(hp.encoder.d_model, 64);
    EXPECT_EQ(hp.encoder.n_heads, 4);
    EXPECT_EQ(hp.encoder.ffn_dim, 256);
    EXPECT_EQ(hp.encoder.max_source_positions, 50);
    EXPECT_EQ(hp.decoder.n_layers, 2);
    EXPECT_EQ(hp.decoder.max_target_positions, 64);
    EXPECT_EQ(hp.decoder.vocab_size, 387);
    EXPECT_EQ(velora::whisper::whisper_eot_id(rm.m().vocab), 320);
    EXPECT_EQ(hp.decoder_start_token_id, 321);
    EXPECT_EQ(hp.translate_token_id, 330);
    EXPECT_EQ(hp.transcribe_token_id, 331);
    EXPECT_EQ(hp.prev_sot_token_id, 333);
    EXPECT_EQ(hp.no_timestamps_token_id, 335);
    EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{32, 320}));
    EXPECT_EQ(hp.suppress_tokens.size(), 29u);
    EXPECT_EQ(hp.frontend.n_samples, 16000);
    EXPECT_EQ(hp.frontend.nb_max_frames, 100);
    EXPECT_EQ(rm.m().language_token_ids.size(), 8u);
    EXPECT_EQ(rm.m().vocab.find("<|notimestamps|>"), 335);
    EXPECT_EQ(rm.m().vocab.find("<|1.00|>"), 386);
}

TEST(WhisperReference, LogMelFeaturesMatchTheFeatureExtractor) {
    const ReferenceModel &rm = reference_model(k_variants[0]);
    ASSERT_TRUE(rm.ok);
    const WhisperModel &m = rm.m();
    const size_t window = static_cast<size_t>(m.hparams.frontend.n_samples);
    for (size_t k = 0; k < recording_names().size(); ++k) {
        SCOPED_TRACE(recording_names()[k]);
        const std::string p = rec(k);
        // Both pad a short recording with zeros to the window before the spectrum.
        std::vector<float> pcm = as_float(recording(recording_names()[k]));
        pcm.resize(window, 0.0f);
        std::vector<float> mel;
        int32_t n_mels = 0, n_frames = 0;
        ASSERT_EQ(m.mel->compute(pcm.data(), pcm.size(), mel, n_mels, n_frames), 0);
        const std::vector<int64_t> shape = golden().shape(p + "mel");
        ASSERT_EQ(shape, (std::vector<int64_t>{n_frames, n_mels}));
        expect_within(max_scaled_error(mel, golden().f32(p + "mel")), k_tol_mel, "log-mel");
    }
}

class WhisperReferenceGraphs : public ::testing::TestWithParam<std::tuple<Variant, bool>> {
  protected:
    void SetUp() override { ASSERT_TRUE(reference_model(variant()).ok); }
    const Variant &variant() const { return std::get<0>(GetParam()); }
    bool flash() const { return std::get<1>(GetParam()); }
    const WhisperModel &m() const { return reference_model(variant()).m(); }
};

TEST_P(WhisperReferenceGraphs, EncoderOutputMatches) {
    const Variant &v = variant();
    const WhisperModel &m = this->m();
    for (size_t k = 0; k < recording_names().size(); ++k) {
        SCOPED_TRACE(recording_names()[k]);
        const std::string p = rec(k);
        const std::vector<int64_t> mel_shape = golden().shape(p + "mel");
        ASSERT_EQ(mel_shape.size(), 2u);
        const int n_frames = static_cast<int>(mel_shape[0]), n_mels = static_cast<int>(mel_shape[1]);
        const std::vector<float> mel = frame_major(golden().f32(p + "mel"), n_mels, n_frames);
        Compute c(m);
        const auto g = velora::whisper::build_encoder_graph(c.context(), m.weights, m.hparams, n_frames, flash());
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(c.run(g.graph, [&] { set_f32(g.mel_in, mel); }));
        ASSERT_EQ(golden().shape(p + "encoder"), (std::vector<int64_t>{g.output->ne[0], g.output->ne[1]}));
        expect_within(max_scaled_error(get_f32(g.output), golden().f32(p + "encoder")), v.tol_encoder, "encoder");
    }
}

TEST_P(WhisperReferenceGraphs, TeacherForcedLogitsMatch) {
    const Variant &v = variant();
    const WhisperModel &m = this->m();
    for (size_t k = 0; k < recording_names().size(); ++k) {
        SCOPED_TRACE(recording_names()[k]);
        const std::string p = rec(k);
        const std::vector<int32_t> tokens = golden().i32(p + "forced_tokens");
        const std::vector<int64_t> enc_shape = golden().shape(p + "encoder");
        ASSERT_EQ(enc_shape.size(), 2u);
        const int L = static_cast<int>(tokens.size()), T_enc = static_cast<int>(enc_shape[1]);
        Compute c(m);
        const auto g =
            velora::whisper::build_decoder_prefill_graph(c.context(), m.weights, m.hparams, L, T_enc, flash());
        ASSERT_NE(g.graph, nullptr);
        ggml_tensor *raw = ggml_graph_get_tensor(g.graph, "dec.logits_raw");
        ASSERT_NE(raw, nullptr);
        ggml_set_output(raw); // kept whole past the log-softmax
        ASSERT_TRUE(c.run(g.graph, [&] {
            set_i32(g.token_ids, tokens);
            set_f32(g.encoder_out, golden().f32(p + "encoder"));
            if (g.causal_mask != nullptr) set_f32(g.causal_mask, causal_mask(L, L, 0));
        }));
        ASSERT_EQ(golden().shape(p + "logits"), (std::vector<int64_t>{m.hparams.decoder.vocab_size, L}));
        expect_within(max_scaled_error(get_f32(raw), golden().f32(p + "logits")), v.tol_logits, "logits");
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, WhisperReferenceGraphs,
                         ::testing::Combine(::testing::ValuesIn(k_variants), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Variant, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_flash" : "_plain");
                         });

class WhisperReferenceGreedy : public ::testing::TestWithParam<Variant> {
  protected:
    void SetUp() override { ASSERT_TRUE(reference_model(variant()).ok); }
    const Variant &variant() const { return GetParam(); }
    const ReferenceModel &model() const { return reference_model(variant()); }
    const WhisperModel &m() const { return model().m(); }
};

// From the recording to the tokens, as a run decodes its window, against generate(). The reference
// stops at the decoder's position limit; a run also chooses the token that the last position
// predicts and records it without feeding it back, so it holds one token more, which is not
// compared. The reference applies the same suppression lists (every step, and the first-step
// list once) and adds nothing else with timestamps off. Tokens are compared up to the first near
// tie of the reference (the next test covers the steps after it).
TEST_P(WhisperReferenceGreedy, TokensMatchGenerate) {
    const Variant &v = variant();
    const WhisperModel &m = this->m();
    for (size_t k = 0; k < recording_names().size(); ++k) {
        SCOPED_TRACE(recording_names()[k]);
        const std::string p = rec(k);
        const std::vector<float> pcm = as_float(recording(recording_names()[k]));
        velora_session *session = nullptr;
        ASSERT_EQ(velora_session_init(model().model.model, &one_thread().params, &session), VELORA_OK);
        WindowResult r;
        const bool decoded = decode_recording(m, session, pcm, r);
        velora_session_free(session);
        ASSERT_TRUE(decoded);

        EXPECT_EQ(r.input, golden().i32(p + "prompt")) << "decoder input";
        std::vector<int32_t> expected = golden().i32(p + "greedy_tokens");
        const bool ref_ended = !expected.empty() && expected.back() == velora::whisper::whisper_eot_id(m.vocab);
        if (ref_ended) expected.pop_back();
        const std::vector<float> margins = golden().f32(p + "greedy_margins");
        size_t n = expected.size();
        for (size_t i = 0; i < margins.size() && i < n; ++i)
            if (margins[i] < v.tie_margin) n = i;
        std::printf("[ reference ] %s: %zu of %zu greedy tokens before the first near tie\n",
                    recording_names()[k].c_str(), n, expected.size());
        EXPECT_EQ(head(r.decode.tokens, n), head(expected, n));
        if (n == expected.size()) {
            EXPECT_EQ(r.decode.ended_by_eot, ref_ended);
            if (!ref_ended) {
                EXPECT_EQ(r.decode.tokens.size(), expected.size() + 1);
            }
        }
    }
}

// Every greedy choice of the reference made again by our token choice (suppression, then the
// first largest score) on the reference's own prefix: the decoder over the prompt and the
// reference's tokens at once. Equal at every step but the near ties.
TEST_P(WhisperReferenceGreedy, EveryChoiceOnTheReferencePrefixMatches) {
    const Variant &v = variant();
    const WhisperModel &m = this->m();
    const int V = m.hparams.decoder.vocab_size;
    for (size_t k = 0; k < recording_names().size(); ++k) {
        SCOPED_TRACE(recording_names()[k]);
        const std::string p = rec(k);
        const std::vector<int32_t> prompt = golden().i32(p + "prompt");
        const std::vector<int32_t> expected = golden().i32(p + "greedy_tokens");
        const std::vector<float> margins = golden().f32(p + "greedy_margins");
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(margins.size(), expected.size());
        std::vector<int32_t> input = prompt;
        input.insert(input.end(), expected.begin(), expected.end() - 1);
        const int L = static_cast<int>(input.size());
        const int T_enc = static_cast<int>(golden().shape(p + "encoder")[1]);
        Compute c(m);
        const auto g = velora::whisper::build_decoder_prefill_graph(c.context(), m.weights, m.hparams, L, T_enc, true);
        ASSERT_NE(g.graph, nullptr);
        ggml_tensor *raw = ggml_graph_get_tensor(g.graph, "dec.logits_raw");
        ASSERT_NE(raw, nullptr);
        ggml_set_output(raw);
        ASSERT_TRUE(c.run(g.graph, [&] {
            set_i32(g.token_ids, input);
            set_f32(g.encoder_out, golden().f32(p + "encoder"));
            if (g.causal_mask != nullptr) set_f32(g.causal_mask, causal_mask(L, L, 0));
        }));
        const std::vector<float> logits = get_f32(raw);
        int ties = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            const size_t row = prompt.size() - 1 + i;
            std::vector<float> scores(logits.begin() + static_cast<std::ptrdiff_t>(row * V),
                                      logits.begin() + static_cast<std::ptrdiff_t>((row + 1) * V));
            for (int32_t id : m.hparams.suppress_tokens)
                if (id >= 0 && id < V) scores[id] = -INFINITY;
            if (i == 0)
                for (int32_t id : m.hparams.begin_suppress_tokens)
                    if (id >= 0 && id < V) scores[id] = -INFINITY;
            float logprob = 0.0f;
            const int32_t id = velora::whisper::sample_argmax_and_logprob(scores, logprob);
            if (margins[i] < v.tie_margin) {
                ++ties;
                continue;
            }
            EXPECT_EQ(id, expected[i]) << "step " << i << ", margin " << margins[i];
        }
        std::printf("[ reference ] %s: %zu choices, %d near ties not compared\n", recording_names()[k].c_str(),
                    expected.size(), ties);
        EXPECT_LE(ties, static_cast<int>(expected.size()) / 4) << "too few choices to compare";
    }
}

// The whole run through the library interface gives what the window steps above give.
TEST_P(WhisperReferenceGreedy, RunMatchesTheWindowSteps) {
    const WhisperModel &m = this->m();
    for (size_t k = 0; k < recording_names().size(); ++k) {
        SCOPED_TRACE(recording_names()[k]);
        const std::vector<float> pcm = as_float(recording(recording_names()[k]));
        velora_session *session = nullptr;
        ASSERT_EQ(velora_session_init(model().model.model, &one_thread().params, &session), VELORA_OK);
        WindowResult r;
        const bool decoded = decode_recording(m, session, pcm, r);
        GreedyOptions o;
        const velora_status st = velora_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &o.params);
        const std::string raw = velora_raw_text(session);
        velora_session_free(session);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(st, VELORA_OK);
        EXPECT_EQ(raw,
                  velora::whisper::whisper_decode_raw(m.vocab, r.decode.tokens, m.hparams.no_timestamps_token_id + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, WhisperReferenceGreedy, ::testing::ValuesIn(k_variants),
                         [](const ::testing::TestParamInfo<Variant> &info) { return std::string(info.param.name); });

} // namespace
