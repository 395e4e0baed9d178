// The whisper graphs computed on the CPU backend against a plain C++ forward pass over the same
// fixture weights (compact profile). Tolerance: largest |graph - reference| / (1 + |reference|).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "arch/whisper/graphs.h"
#include "fixtures/gguf_fixture.h"
#include "fixtures/whisper/whisper_fixture.h"
#include "harness.h"
#include "reference.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using velora::decode::EncDecKvCache;
using velora::whisper::WhisperModel;
using velora_test::WhisperFixture;
using velora_test::WhisperProfile;
using namespace whisper_test;

// F32 weights and cache: float32 against float64 arithmetic (observed about 1e-6).
constexpr double k_tol_f32 = 1e-4;
// F16 cache rows (observed about 6e-4).
constexpr double k_tol_f16_cache = 5e-3;
// F16 or Q8_0 weights against the same rounded weights; the products may round the activations to
// the weight type as well (observed about 1e-6 for F16 and 3e-2 for Q8_0 here).
constexpr double k_tol_f16 = 1e-2;
// The loosest bound here, about three times the observed error.
constexpr double k_tol_q8 = 1e-1;

// One loaded model of a fixture, with its reference and a fixed mel input.
struct TestModel {
    // Initialization follows the order of declaration, so fx is complete before ref and n_frames
    // read it. The seed 7 fixes the weights; the legacy file test repeats it to obtain the same
    // ones.
    explicit TestModel(ggml_type matrix_type, const WhisperProfile &profile = WhisperProfile::compact())
        : fx(profile, matrix_type, 7), ref(fx), n_frames(fx.profile().window_frames()) {
        path = dir.file("m.gguf");
        EXPECT_TRUE(fx.write_gguf(path));
        EXPECT_EQ(load(path, model), VELORA_OK);
        // The values are stored frame by frame, n_mels per frame, so cutting the vector after n *
        // n_mels values gives a valid shorter input.
        mel = velora_test::random_values(static_cast<size_t>(n_frames) * fx.profile().n_mels, 11, 1.0f);
        // Computed once and also fed to the decoder graphs as their encoder output, so an encoder
        // error cannot leak into most of the decoder comparisons.
        enc_ref = ref.encode(mel, n_frames);
    }
    const WhisperModel &m() const { return model.whisper(); }
    // The second convolution has stride 2, so two mel frames make one encoder frame.
    int T_enc() const { return n_frames / 2; }
    int D() const { return fx.profile().n_state; }
    int V() const { return fx.profile().n_vocab; }
    // Four tokens. The cached prefill writes its positions out as 0 to 3, so a change of length
    // here must be carried over there.
    std::vector<int32_t> prompt() const {
        const velora_test::WhisperTokens &t = fx.tokens();
        return {t.sot, t.first_language, t.transcribe, t.notimestamps};
    }

    // Declared before the model so that it is destroyed after it.
    velora_test::TempDir dir;
    WhisperFixture fx;
    whisper_ref::Reference ref;
    std::string path;
    LoadedModel model;
    int n_frames;
    std::vector<float> mel;
    std::vector<float> enc_ref;
};

// Built on first use and shared by the tests that need F32 weights at the compact size, which
// saves repeated loads and reference passes.
TestModel &compact_f32() {
    static TestModel s(GGML_TYPE_F32);
    return s;
}

// Builds and computes a new graph on each call. The function returns a value, so it cannot use
// ASSERT and returns an empty vector when no graph was built. The output is copied out while the
// Compute object that owns the run is still alive.
std::vector<float> run_encoder(const TestModel &s, bool flash, int n_frames, const std::vector<float> &mel) {
    Compute c(s.m());
    const auto g = velora::whisper::build_encoder_graph(c.context(), s.m().weights, s.m().hparams, n_frames, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    EXPECT_EQ(g.block_outputs.size(), static_cast<size_t>(s.fx.profile().n_audio_layer));
    EXPECT_EQ(g.output->ne[0], s.D());
    EXPECT_EQ(g.output->ne[1], n_frames / 2);
    // The input is written inside the callback because the tensors of a new graph have no storage
    // until run has allocated them.
    EXPECT_TRUE(c.run(g.graph, [&] { set_f32(g.mel_in, mel); }));
    return get_f32(g.output);
}

// Row `row` of a (V, n) logits matrix.
std::vector<float> row_of(const std::vector<float> &m, int V, int row) {
    // With V = 51865, row 4 starts at element 207460. The caller must make sure the row exists.
    return std::vector<float>(m.begin() + static_cast<size_t>(row) * V, m.begin() + static_cast<size_t>(row + 1) * V);
}

// The parameter selects the attention path: true for flash, false for plain.
class EncoderFlash : public ::testing::TestWithParam<bool> {};

TEST_P(EncoderFlash, MatchesReferenceOverFullAndShortWindows) {
    TestModel &s = compact_f32();
    EXPECT_LT(max_rel_error(run_encoder(s, GetParam(), s.n_frames, s.mel), s.enc_ref), k_tol_f32);
    // A shorter input uses only the first T_enc positional rows.
    const int n = 40;
    // 40 frames give 20 encoder frames. The reference encodes the same cut input, because a prefix
    // of the full window's output would differ: attention there also sees the later frames.
    const std::vector<float> mel(s.mel.begin(), s.mel.begin() + static_cast<size_t>(n) * s.fx.profile().n_mels);
    EXPECT_LT(max_rel_error(run_encoder(s, GetParam(), n, mel), s.ref.encode(mel, n)), k_tol_f32);
}

INSTANTIATE_TEST_SUITE_P(Attention, EncoderFlash, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "flash" : "plain"; });

// Two results that are each within 1e-4 of the reference could still be almost 2e-4 apart; this
// holds the two paths to 1e-4 of each other.
TEST(WhisperGraphs, FlashAndPlainEncodersAgree) {
    TestModel &s = compact_f32();
    EXPECT_LT(max_rel_error(run_encoder(s, true, s.n_frames, s.mel), run_encoder(s, false, s.n_frames, s.mel)), 1e-4);
}

// A window long enough for the CPU backend's own operations (sgemm products and attention, the
// feed-forward halves added into the residual in place), F32 and F16 weights.
TEST(WhisperGraphs, LongWindowEncoderMatchesReference) {
    WhisperProfile p = WhisperProfile::compact();
    // Three times the 50 positions of the compact profile, so the shared model cannot be used and
    // each type loads its own.
    p.n_audio_ctx = 150;
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        TestModel s(type, p);
        {
            // This graph is built only to be inspected and is never computed; run_encoder below
            // builds its own.
            Compute c(s.m());
            const auto g =
                velora::whisper::build_encoder_graph(c.context(), s.m().weights, s.m().hparams, s.n_frames, true);
            ASSERT_NE(g.graph, nullptr);
            // Finding this node shows that the special path was taken. Without the check the
            // comparison below could pass on the ordinary operations and prove nothing about it.
            EXPECT_NE(ggml_graph_get_tensor(g.graph, "enc.blocks.0.ffn.fc2.weight.sgemm_add"), nullptr);
        }
        EXPECT_LT(max_rel_error(run_encoder(s, true, s.n_frames, s.mel), s.enc_ref),
                  type == GGML_TYPE_F32 ? k_tol_f32 : k_tol_f16);
    }
}

class PrefillFlash : public ::testing::TestWithParam<bool> {};

TEST_P(PrefillFlash, LogProbabilitiesMatchReference) {
    TestModel &s = compact_f32();
    std::vector<int32_t> tokens = s.prompt();
    // Two ordinary tokens after the four prompt tokens make six rows to compare, so the causal
    // mask has later positions to hide.
    tokens.push_back(1000);
    tokens.push_back(42);
    const int n = static_cast<int>(tokens.size());
    Compute c(s.m());
    const auto g = velora::whisper::build_decoder_prefill_graph(c.context(), s.m().weights, s.m().hparams, n, s.T_enc(),
                                                                GetParam());
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.causal_mask, nullptr);
    ASSERT_TRUE(c.run(g.graph, [&] {
        set_i32(g.token_ids, tokens);
        set_f32(g.encoder_out, s.enc_ref);
        // The arguments are the token rows, the key span and the number of tokens already cached:
        // here a square mask with no past.
        set_f32(g.causal_mask, causal_mask(n, n, 0));
    }));
    // The prefill graph returns log probabilities, so the reference logits are normalized first.
    // The cached graphs further down are compared with raw logits instead.
    const std::vector<float> want = whisper_ref::log_softmax_rows(s.ref.decode(s.enc_ref, s.T_enc(), tokens), s.V());
    EXPECT_LT(max_rel_error(get_f32(g.output), want), k_tol_f32);
}

INSTANTIATE_TEST_SUITE_P(Attention, PrefillFlash, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "flash" : "plain"; });

// The tolerance goes with the cache type and not with the attention path, since rounding of the
// cached rows dominates the error. The label becomes the test's name.
struct CacheCase {
    const char *label;
    bool flash;
    ggml_type kv_type;
    double tol;
};

class CachedDecoding : public ::testing::TestWithParam<CacheCase> {};

// The cross projection, a prefill over the cache, two steps through one reusable step graph and one
// step through the decoder-over-cache graph with a padded span, each against the reference over the
// whole token sequence.
TEST_P(CachedDecoding, PrefillAndStepsMatchReference) {
    const CacheCase &cc = GetParam();
    TestModel &s = compact_f32();
    const WhisperModel &m = s.m();
    const int D = s.D(), V = s.V(), T = s.T_enc();
    velora::decode::EncoderOutput enc;
    ASSERT_TRUE(velora::decode::enc_out_init(enc, m.plan.primary, D, T, "whisper"));
    // enc_out_init has already allocated the tensor, so it can be filled directly, without a graph
    // run.
    set_f32(enc.tensor, s.enc_ref);
    EncDecKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m.plan.primary, m.hparams.decoder.max_target_positions, T, D,
                                              m.hparams.decoder.n_layers, cc.kv_type, "whisper"));
    // Only 50 of these rows will be written; the other 206 must be masked out in each decoder
    // graph that follows.
    ASSERT_EQ(kv.n_cross_rows, 256);
    Compute c(m);

    const auto cross = velora::whisper::build_cross_kv_graph(c.context(), m.weights, m.hparams, kv, enc.tensor, T);
    ASSERT_NE(cross.graph, nullptr);
    // There is nothing to fill, since the graph reads enc.tensor. It has to run before any decoder
    // graph, because those read the encoder only through the cross rows it writes into the cache.
    ASSERT_TRUE(c.run(cross.graph, [] {}));

    std::vector<int32_t> tokens = s.prompt();
    const int n = static_cast<int>(tokens.size());
    // Four tokens with no past and a span padded to a multiple of 1, which means no padding.
    // Running it also leaves the self-attention rows 0 to 3 in the cache for the steps below.
    const auto pre =
        velora::whisper::build_decoder_graph_kv(c.context(), m.weights, m.hparams, kv, n, 0, T, 1, true, cc.flash);
    ASSERT_NE(pre.graph, nullptr);
    ASSERT_NE(pre.causal_mask, nullptr);
    ASSERT_NE(pre.cross_mask, nullptr); // 50 frames in 256 cross rows
    EXPECT_EQ(pre.block_outputs.size(), static_cast<size_t>(m.hparams.decoder.n_layers));
    ASSERT_TRUE(c.run(pre.graph, [&] {
        set_i32(pre.token_ids, tokens);
        set_i32(ggml_graph_get_tensor(pre.graph, "dec.pos_ids"), {0, 1, 2, 3});
        set_f32(pre.causal_mask, causal_mask(n, n, 0));
        // Opens the first T cross rows for each of the n tokens and closes the rest.
        set_f32(pre.cross_mask, prefix_mask(n, kv.n_cross_rows, T));
    }));
    EXPECT_LT(max_rel_error(get_f32(pre.output), s.ref.decode(s.enc_ref, T, tokens)), cc.tol);

    // Two steps on one step graph: only token, position, row and mask change.
    const int max_n_kv = 16;
    const auto step = velora::whisper::build_step_graph(c.context(), m.weights, m.hparams, kv, max_n_kv, T, cc.flash);
    ASSERT_NE(step.graph, nullptr);
    ASSERT_NE(step.cross_mask, nullptr);
    EXPECT_EQ(step.max_n_kv, max_n_kv);
    // Starts with the four prompt rows open and the remaining twelve closed, so cache rows not yet
    // written cannot take part in attention.
    std::vector<float> self_mask = prefix_mask(1, max_n_kv, n, -INFINITY);
    bool allocated = false;
    for (int32_t y : {1234, 77}) {
        const int pos = static_cast<int>(tokens.size());
        // The row about to be written must be open as well, because a token attends to itself. The
        // first step opens row 4, the second row 5.
        self_mask[static_cast<size_t>(pos)] = 0.0f;
        auto fill = [&] {
            set_i32(step.token_id, {y});
            set_i32(step.pos_id, {pos});
            // Names the cache row that receives this token's key and value. It equals the position
            // here because the sequence has no gaps.
            set_i64(step.kv_idx, {pos});
            set_f16(step.self_mask, self_mask);
            set_f32(step.cross_mask, prefix_mask(1, kv.n_cross_rows, T));
        };
        if (!allocated) {
            ASSERT_TRUE(c.run(step.graph, fill));
            allocated = true;
        } else {
            // The graph already has its storage from the first pass, so the inputs are only
            // rewritten and the graph is computed again.
            fill();
            ASSERT_TRUE(c.compute(step.graph));
        }
        // Appended only after pos was taken from the size. The reference then decodes the whole
        // sequence, and its row pos is the one this step should reproduce.
        tokens.push_back(y);
        const std::vector<float> want = s.ref.decode(s.enc_ref, T, tokens);
        EXPECT_LT(max_rel_error(get_f32(step.output), row_of(want, V, pos)), cc.tol) << "step at " << pos;
    }

    // One more token through the decoder-over-cache graph with a span padded to 32.
    const int n_past = static_cast<int>(tokens.size());
    const auto one = velora::whisper::build_decoder_graph_kv(c.context(), m.weights, m.hparams, kv, 1, n_past, T, 32,
                                                             true, cc.flash);
    ASSERT_NE(one.graph, nullptr);
    ASSERT_NE(one.causal_mask, nullptr);
    // Six cached tokens and the new one need 7 rows, which the padding raises to 32; the mask has
    // to close rows 7 to 31.
    EXPECT_EQ(one.causal_mask->ne[0], 32);
    // The single-token graph returns no per-layer outputs, unlike the prefill over the same cache.
    EXPECT_TRUE(one.block_outputs.empty());
    ASSERT_TRUE(c.run(one.graph, [&] {
        set_i32(one.token_ids, {500});
        set_i32(ggml_graph_get_tensor(one.graph, "dec.pos_ids"), {n_past});
        set_f32(one.causal_mask, causal_mask(1, 32, n_past));
        set_f32(one.cross_mask, prefix_mask(1, kv.n_cross_rows, T));
    }));
    tokens.push_back(500);
    // The reference now holds seven tokens, and row 6 belongs to the one just fed.
    EXPECT_LT(max_rel_error(get_f32(one.output), row_of(s.ref.decode(s.enc_ref, T, tokens), V, n_past)), cc.tol);
}

// Both attention paths are run with both cache types, and each type keeps its own tolerance.
INSTANTIATE_TEST_SUITE_P(Cases, CachedDecoding,
                         ::testing::Values(CacheCase{"plain_f32", false, GGML_TYPE_F32, k_tol_f32},
                                           CacheCase{"flash_f32", true, GGML_TYPE_F32, k_tol_f32},
                                           CacheCase{"plain_f16", false, GGML_TYPE_F16, k_tol_f16_cache},
                                           CacheCase{"flash_f16", true, GGML_TYPE_F16, k_tol_f16_cache}),
                         [](const ::testing::TestParamInfo<CacheCase> &i) { return std::string(i.param.label); });

struct StorageCase {
    const char *label;
    ggml_type type;
    double tol;
};

class StoredWeights : public ::testing::TestWithParam<StorageCase> {};

// F16 and Q8_0 matrices bind and compute; the reference uses the same rounded weights, the graph
// also rounds the activations of every product.
TEST_P(StoredWeights, EncoderAndPrefillMatchReference) {
    const StorageCase &sc = GetParam();
    TestModel s(sc.type);
    // The load in the constructor is checked without stopping the test, so this ends it before the
    // weights are touched.
    ASSERT_NE(s.model.model, nullptr);
    // Confirms that the matrices keep their stored type after loading. Had they been widened to
    // F32, the loose tolerances would not reveal it.
    EXPECT_EQ(s.m().weights.enc_blocks[0].attn_q_w->type, sc.type);
    EXPECT_EQ(s.m().weights.dec_token_embd->type, sc.type);
    for (bool flash : {false, true}) {
        EXPECT_LT(max_rel_error(run_encoder(s, flash, s.n_frames, s.mel), s.enc_ref), sc.tol) << flash;
        const std::vector<int32_t> tokens = s.prompt();
        const int n = static_cast<int>(tokens.size());
        Compute c(s.m());
        const auto g = velora::whisper::build_decoder_prefill_graph(c.context(), s.m().weights, s.m().hparams, n,
                                                                    s.T_enc(), flash);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(c.run(g.graph, [&] {
            set_i32(g.token_ids, tokens);
            set_f32(g.encoder_out, s.enc_ref);
            set_f32(g.causal_mask, causal_mask(n, n, 0));
        }));
        const std::vector<float> want =
            whisper_ref::log_softmax_rows(s.ref.decode(s.enc_ref, s.T_enc(), tokens), s.V());
        EXPECT_LT(max_rel_error(get_f32(g.output), want), sc.tol) << flash;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, StoredWeights,
                         ::testing::Values(StorageCase{"f16", GGML_TYPE_F16, k_tol_f16},
                                           StorageCase{"q8_0", GGML_TYPE_Q8_0, k_tol_q8}),
                         [](const ::testing::TestParamInfo<StorageCase> &i) { return std::string(i.param.label); });

// Two sequences decoded in lockstep through the batched cross projection and step graph, the
// prompt fed one position per step, each against the reference of its own encoder output.
TEST(WhisperGraphs, BatchedStepsMatchReferencePerStream) {
    TestModel &s = compact_f32();
    const WhisperModel &m = s.m();
    const int D = s.D(), V = s.V(), T = s.T_enc(), S = 2;
    // A different seed gives the second stream its own encoder output, so mixing up the streams
    // would show in the results.
    const std::vector<float> mel2 = velora_test::random_values(s.mel.size(), 23, 1.0f);
    const std::vector<std::vector<float>> enc = {s.enc_ref, s.ref.encode(mel2, s.n_frames)};
    EncDecKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init_batched(kv, m.plan.primary, m.hparams.decoder.max_target_positions, T, D,
                                                      m.hparams.decoder.n_layers, S, GGML_TYPE_F16, "whisper"));
    // No spare cross rows in the batched cache, which is why the cross mask below can be all
    // zeros.
    EXPECT_EQ(kv.n_cross_rows, T);
    EXPECT_EQ(kv.n_seq, S);
    Compute c(m);
    const auto cross = velora::whisper::build_cross_kv_graph_batched(c.context(), m.weights, m.hparams, kv, T, S);
    ASSERT_NE(cross.graph, nullptr);
    // The streams are joined end to end, the whole of the first before the second, matching an
    // input whose last dimension is the stream.
    std::vector<float> both(enc[0]);
    both.insert(both.end(), enc[1].begin(), enc[1].end());
    ASSERT_TRUE(c.run(cross.graph, [&] { set_f32(cross.encoder_out, both); }));

    // Eight rows for four positions, so half of the self mask stays closed to the end.
    const int max_n_kv = 8;
    const auto step =
        velora::whisper::build_step_graph_batched(c.context(), m.weights, m.hparams, kv, max_n_kv, T, S, true);
    ASSERT_NE(step.graph, nullptr);
    EXPECT_EQ(step.n_streams, S);
    EXPECT_EQ(step.output->ne[0], V);
    EXPECT_EQ(step.output->ne[1], S);
    // Both sequences must have the same length, as one step advances them together.
    const std::vector<std::vector<int32_t>> seqs = {{s.prompt()[0], 300, 301, 302}, {s.prompt()[0], 900, 17, 4000}};
    const std::vector<float> cross_mask(static_cast<size_t>(T) * S, 0.0f);
    std::vector<float> self_mask(static_cast<size_t>(max_n_kv) * S, -INFINITY);
    for (int pos = 0; pos < 4; ++pos) {
        // Each stream has its own row of max_n_kv mask values; for stream 1 at position 2 the
        // element opened is 1 * 8 + 2 = 10.
        for (int st = 0; st < S; ++st)
            self_mask[static_cast<size_t>(st) * max_n_kv + pos] = 0.0f;
        auto fill = [&] {
            set_i32(step.token_id, {seqs[0][pos], seqs[1][pos]});
            set_i32(step.pos_id, {pos, pos});
            // The index counts rows within a stream's own part of the cache, so both entries are
            // the same and no stream offset is added.
            set_i64(step.kv_idx, {pos, pos});
            set_f16(step.self_mask, self_mask);
            // The batched graph takes its cross mask as half floats, while the single-stream step
            // above is given 32-bit ones.
            set_f16(step.cross_mask, cross_mask);
        };
        if (pos == 0) {
            ASSERT_TRUE(c.run(step.graph, fill));
        } else {
            fill();
            ASSERT_TRUE(c.compute(step.graph));
        }
    }
    // Only the last step's logits are left in the output, so they are compared with row 3 of each
    // reference. An error in an earlier step would still reach them through the cached rows.
    const std::vector<float> out = get_f32(step.output);
    for (int st = 0; st < S; ++st) {
        const std::vector<float> want = s.ref.decode(enc[st], T, seqs[st]);
        EXPECT_LT(max_rel_error(row_of(out, V, st), row_of(want, V, 3)), k_tol_f16_cache) << "stream " << st;
    }
}

// A legacy file with the same weights gives the same numbers as the GGUF, bit for bit.
TEST(WhisperGraphs, LegacyFileComputesTheSameLogitsAsGguf) {
    TestModel &s = compact_f32();
    // A legacy file needs the positions of a whole 30 s window; the first rows are the GGUF's.
    WhisperProfile p = WhisperProfile::compact();
    p.n_audio_ctx = 1500;
    const std::string bin = s.dir.file("m.bin");
    // The same seed and type as the shared model, so the weights agree; only the position table is
    // longer.
    ASSERT_TRUE(velora_test::WhisperFixture(p, GGML_TYPE_F32, 7).write_bin(bin));
    LoadedModel legacy;
    ASSERT_EQ(load(bin, legacy), VELORA_OK);
    const std::vector<int32_t> tokens = s.prompt();
    const int n = static_cast<int>(tokens.size());
    std::vector<float> logits[2];
    std::vector<float> encoded[2];
    const LoadedModel *models[2] = {&s.model, &legacy};
    for (int i = 0; i < 2; ++i) {
        const WhisperModel &m = models[i]->whisper();
        Compute c(m);
        // Both models get the shorter window of the compact model, so the legacy one uses only the
        // beginning of its position table.
        const auto e = velora::whisper::build_encoder_graph(c.context(), m.weights, m.hparams, s.n_frames, true);
        ASSERT_NE(e.graph, nullptr);
        ASSERT_TRUE(c.run(e.graph, [&] { set_f32(e.mel_in, s.mel); }));
        encoded[i] = get_f32(e.output);
        const auto g =
            velora::whisper::build_decoder_prefill_graph(c.context(), m.weights, m.hparams, n, s.T_enc(), true);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(c.run(g.graph, [&] {
            set_i32(g.token_ids, tokens);
            // Each decoder is fed its own model's encoder output rather than the reference, so the
            // final logits cover the whole path from mel to decoder.
            set_f32(g.encoder_out, encoded[i]);
            set_f32(g.causal_mask, causal_mask(n, n, 0));
        }));
        logits[i] = get_f32(g.output);
    }
    // Exact equality is right here: the same operations run on the same weights, so any difference
    // would come from how a file was read.
    EXPECT_EQ(encoded[0], encoded[1]);
    EXPECT_EQ(logits[0], logits[1]);
    // Guards against both files being read wrongly in the same way. Checking one is enough, since
    // the two results were just compared for equality.
    EXPECT_LT(max_rel_error(encoded[1], s.enc_ref), k_tol_f32);
}

} // namespace
