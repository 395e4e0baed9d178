// voxtral_realtime graphs: the builders' refusals, the streaming stem over chunks equal to the whole
// clip's stem, the encoder over the key/value ring (compacted past its capacity) equal to the whole
// clip's encoder, and the delay scales against a double-precision host reference.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/voxtral_realtime/decode.h"
#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/stream_pass.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/log_capture.h"
#include "support/reference_case.h"
#include "support/tensor_io.h"

namespace {

using namespace voxtral_realtime_test;
using velora_test::LogCapture;
namespace vr = velora::voxtral_realtime;
namespace ge = velora::graph_exec;

// Same arithmetic, other graph shapes and summation orders: observed below 1e-5.
constexpr double kTol = 1e-4;

const VoxtralRealtimeFixture &fixture() {
    return velora_test::compact_fixture<VoxtralRealtimeFixture, VoxtralRealtimeProfile>();
}

double max_abs(const std::vector<float> &a, const std::vector<float> &b) { return velora_test::max_abs_diff(a, b); }

// Row f starts at f * mels, so a run of frames is one contiguous range: frames 8 to 15 lie in [8 *
// mels, 16 * mels). The tests cut their chunks this way.
std::vector<float> random_mel(int32_t frames, int32_t mels, uint32_t seed) {
    std::vector<float> v = clip(frames * mels, seed);
    for (float &x : v)
        x *= 3.0f;
    return v; // frame-major
}

// The model is declared before the session because the session is made from it, and members are
// destroyed in reverse order, so the session goes first. If loading fails both stay null, and the
// assertion in SetUp keeps the test body from running.
struct Graphs : testing::Test {
    ModelPtr m = loaded(fixture());
    SessionPtr s = m ? session(*m) : nullptr;
    vr::Session &ss() { return vs(s); }

    void SetUp() override { ASSERT_NE(s, nullptr); }

    // The whole-clip stem ("enc.embedder.out") or encoder ("enc.out") of frame-major mel rows.
    std::vector<float> offline(const std::vector<float> &rows, int32_t frames, bool stem) {
        // The graph is built in the session's graph context, which is renewed before each build.
        // Results are therefore copied into a vector before returning, and two calls can follow
        // each other.
        EXPECT_EQ(vr::fresh_ctx(ss(), 64, nullptr), VELORA_OK);
        vr::EncoderGraph g = vr::build_encoder_graph(ss().graph_ctx, m->weights, m->hparams, frames, ss().enc_flash);
        EXPECT_NE(g.graph, nullptr);
        // Both marks must be set before run_graph allocates. The stem is an intermediate value of
        // the encoder, and its memory could otherwise be reused by later nodes.
        ggml_set_output(g.stem_out); // read back below, so kept by the allocator
        ggml_set_output(g.enc_out);
        std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
        for (int32_t i = 0; i < g.t_enc; ++i)
            pos[static_cast<size_t>(i)] = i;
        // Row i is the query and column j the key. Everything starts blocked, then each query
        // opens itself and the frames before it up to the window size: with a window of 3, query 5
        // sees keys 3, 4 and 5.
        std::vector<float> mask(static_cast<size_t>(g.t_enc) * g.t_enc, -INFINITY);
        for (int32_t i = 0; i < g.t_enc; ++i)
            for (int32_t j = std::max(0, i - m->hparams.enc_sliding_window + 1); j <= i; ++j)
                mask[static_cast<size_t>(i) * g.t_enc + j] = 0.0f;
        // The inputs are written in a callback because their tensors have no memory until the
        // graph has been allocated.
        EXPECT_EQ(vr::run_graph(
                      ss(), *m, g.graph,
                      [&] {
                          ge::set_input_f32(g.mel_in, rows);
                          ge::set_input_i32(g.positions, pos);
                          ge::set_input_f16(g.mask, mask);
                      },
                      "alloc", "compute"),
                  VELORA_OK);
        std::vector<float> out;
        ggml_tensor *t = stem ? g.stem_out : g.enc_out;
        ge::read_f32(t, 0, ggml_nelements(t), out);
        return out;
    }
};

TEST_F(Graphs, BuildersRefuseWhatTheyCannotBuild) {
    struct Case {
        const char *what;
        // Some cases return the graph pointer itself; the conversion to bool makes a null graph
        // false.
        std::function<bool(ggml_context *)> build; // true when a graph was made
        const char *message;
    };
    vr::Session &v = ss();
    v.stream.ring.free();
    // The ring cases need a real cache of 1536 rows. With it in place, they are refused for their
    // slots and lengths and not because the ring is absent.
    ASSERT_TRUE(velora::causal_lm::kv_init(v.stream.ring, m->plan.primary, vr::k_enc_ring, 16, 2, 2, GGML_TYPE_F32));
    const std::vector<Case> cases = {
        {"5 mel frames: 2 encoder frames, no token",
         [&](ggml_context *c) { return vr::build_encoder_graph(c, m->weights, m->hparams, 5, true).graph != nullptr; },
         "voxtral_realtime encoder: T_enc=2 too small"},
        {"4 mel frames",
         [&](ggml_context *c) { return vr::build_encoder_graph(c, m->weights, m->hparams, 4, true).graph; },
         "voxtral_realtime encoder: invalid n_mel_frames=4"},
        {"batched, 4 mel frames",
         [&](ggml_context *c) {
             // The argument check refuses 4 mel frames before any size is derived. 5 frames pass
             // it and fail later, because they give 2 encoder frames and a token takes 4.
             return vr::build_encoder_graph_batched(c, m->weights, m->hparams, 4, 2, true).graph != nullptr;
         },
         "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=4, n_batch=2)"},
        {"batched, no recording",
         [&](ggml_context *c) { return vr::build_encoder_graph_batched(c, m->weights, m->hparams, 16, 0, true).graph; },
         "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=16, n_batch=0)"},
        {"batched, 5 mel frames: no token",
         [&](ggml_context *c) { return vr::build_encoder_graph_batched(c, m->weights, m->hparams, 5, 2, true).graph; },
         "voxtral_realtime encoder(batched): T_enc=2 too small"},
        {"batched step without flash",
         [&](ggml_context *c) {
             // The message carries only max_n_kv and n_batch. The flash argument is not in it, so
             // the log alone does not show that it was false.
             return vr::build_step_graph_batched(c, m->weights, m->hparams, v.kv_batch, nullptr, 8, 2, false, nullptr)
                 .graph;
         },
         "voxtral_realtime step(batched): invalid arg (max_n_kv=8, n_batch=2)"},
        {"batched prefill over a missing cache",
         [&](ggml_context *) { return vr::prefill_batched_args_ok(v.kv_batch, 63, 2, true); },
         "voxtral_realtime prefill(batched): invalid arg (T_prompt=63, n_batch=2)"},
        {"stem chunk of 3",
         [&](ggml_context *c) { return vr::build_embedder_chunk_graph(c, m->weights, m->hparams, 3).graph; },
         "voxtral_realtime embedder chunk: invalid n_new_mel=3"},
        {"stem chunk of 1",
         [&](ggml_context *c) { return vr::build_embedder_chunk_graph(c, m->weights, m->hparams, 1).graph; },
         "voxtral_realtime embedder chunk: invalid n_new_mel=1"},
        {"chunk not whole tokens",
         [&](ggml_context *c) {
             // The slots agree with each other (0 + 6 = read_len 6) and fit the ring. What is
             // wrong is the count: 6 encoder frames are one and a half tokens of 4.
             return vr::build_encoder_chunk_graph(c, m->weights, m->hparams, v.stream.ring, 6, 0, 0, 6, true).graph;
         },
         "voxtral_realtime enc-chunk: invalid arg (n_new=6 write_slot=0 read_start=0 read_len=6 n_ctx=1536)"},
        {"chunk past the ring",
         [&](ggml_context *c) {
             // Here 8 frames are two whole tokens and the read range ends where the write does
             // (1500 + 38 = 1538). Only the end of the ring is broken, as 1538 is more than 1536.
             return vr::build_encoder_chunk_graph(c, m->weights, m->hparams, v.stream.ring, 8, 1530, 1500, 38, true)
                 .graph;
         },
         "voxtral_realtime enc-chunk: invalid arg (n_new=8 write_slot=1530 read_start=1500 read_len=38 n_ctx=1536)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new context, so tensors left by a refused build do not pile up, and a
        // new log capture, so a message can only come from its own case.
        ASSERT_EQ(vr::fresh_ctx(v, 64, nullptr), VELORA_OK);
        LogCapture log;
        EXPECT_FALSE(c.build(v.graph_ctx));
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.message)) << c.message;
    }
    ASSERT_EQ(vr::fresh_ctx(v, 64, nullptr), VELORA_OK);
    // The counterpart to the refusals: with the same model and context size, 16 frames do give a
    // graph.
    EXPECT_NE(vr::build_encoder_graph(v.graph_ctx, m->weights, m->hparams, 16, true).graph, nullptr);
}

// One padded encoder graph over recordings of different lengths gives every recording the audio
// embeddings of its own encoder graph, with fused and with explicit attention; the windows are
// shorter than the longest recording, so the shared mask's sliding limit is used.
TEST_F(Graphs, PaddedBatchedEncoderEqualsSingleEncoders) {
    const vr::HParams &hp = m->hparams;
    const int32_t M = hp.enc_num_mel_bins, H = hp.dec.hidden;
    const std::vector<int32_t> frames = {203, 150, 260}; // 25, 18 and 32 audio tokens
    std::vector<std::vector<float>> rows;
    // Each recording has its own seed, so results that land in another recording's place would not
    // match.
    for (size_t i = 0; i < frames.size(); ++i)
        rows.push_back(random_mel(frames[i], M, 20 + static_cast<uint32_t>(i)));
    // T is the longest recording, to which the others are padded. A token takes 8 mel frames,
    // rounded down: 203 / 8 = 25, 150 / 8 = 18 and 260 / 8 = 32, the last being the row count of
    // the whole batch.
    const int32_t T = 260, n = static_cast<int32_t>(frames.size());
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        std::vector<std::vector<float>> want;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(vr::fresh_ctx(ss(), 64, nullptr), VELORA_OK);
            vr::EncoderGraph g = vr::build_encoder_graph(ss().graph_ctx, m->weights, hp, frames[i], flash);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_EQ(vr::run_encoder_graph(ss(), *m, {g.graph, g.mel_in, g.positions, g.mask, g.t_enc}, rows[i],
                                            "alloc", "compute"),
                      VELORA_OK);
            want.emplace_back();
            // The embeddings must be copied out now, since the next pass renews the context that
            // holds this graph.
            ge::read_f32(g.out, 0, ggml_nelements(g.out), want.back());
        }
        ASSERT_EQ(vr::fresh_ctx(ss(), 64, nullptr), VELORA_OK);
        vr::EncoderGraphBatched g = vr::build_encoder_graph_batched(ss().graph_ctx, m->weights, hp, T, n, flash);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_EQ(g.n_tokens, 32);
        ASSERT_EQ(g.n_seq, n);
        // Recording i starts at i * M * T and the rest of its block stays zero: recording 1 fills
        // 150 rows and leaves 110 of silence.
        std::vector<float> mel(static_cast<size_t>(M) * T * n, 0.0f);
        for (size_t i = 0; i < rows.size(); ++i)
            std::copy(rows[i].begin(), rows[i].end(), mel.begin() + static_cast<long>(i * M * T));
        // No lengths are passed, only the padded rows. This works because the padding comes last
        // and a frame attends only to itself and earlier frames, so the real frames never see it.
        ASSERT_EQ(
            vr::run_encoder_graph(ss(), *m, {g.graph, g.mel_in, g.positions, g.mask, g.t_enc}, mel, "alloc", "compute"),
            VELORA_OK);
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            const int32_t N = vr::audio_tokens(frames[i], hp);
            ASSERT_EQ(static_cast<size_t>(N) * H, want[i].size());
            std::vector<float> got;
            // Blocks are n_tokens rows apart whatever a recording's own length: recording 1 starts
            // at row 32, and 18 rows are read. The 14 rows after them come from padding and are
            // not compared.
            ge::read_f32(g.proj_out, static_cast<int64_t>(i) * g.n_tokens * H, int64_t{N} * H, got);
            EXPECT_LT(max_abs(got, want[i]), kTol);
        }
    }
}

// Stem chunks of 8 frames carrying their two caches give the whole clip's stem frame for frame.
TEST_F(Graphs, ChunkedStemEqualsTheOfflineStem) {
    const int32_t M = m->hparams.enc_num_mel_bins, D = m->hparams.enc_d_model, T = 48;
    const std::vector<float> rows = random_mel(T, M, 7);
    const std::vector<float> want = offline(rows, T, true);
    vr::StreamState &st = ss().stream;
    // The caches carry what the two convolutions need from before the chunk: two mel frames for
    // the first, one row of D values for the second. Zeros at the start stand for the time before
    // the clip, as in the whole-clip stem.
    st.conv0_cache.assign(static_cast<size_t>(2 * M), 0.0f);
    st.conv1_cache.assign(static_cast<size_t>(D), 0.0f);
    std::vector<float> got;
    // Six chunks of 8 mel frames give 4 stem rows each, 24 in all, appended in order.
    for (int32_t at = 0; at < T; at += 8) {
        ASSERT_EQ(vr::fresh_ctx(ss(), 64, nullptr), VELORA_OK);
        vr::EmbedderChunkGraph g = vr::build_embedder_chunk_graph(ss().graph_ctx, m->weights, m->hparams, 8);
        ASSERT_NE(g.graph, nullptr);
        const std::vector<float> chunk(rows.begin() + at * M, rows.begin() + (at + 8) * M);
        ASSERT_EQ(vr::run_graph(
                      ss(), *m, g.graph,
                      [&] {
                          ge::set_input_f32(g.mel_in, chunk);
                          ge::set_input_f32(g.conv0_cache, st.conv0_cache);
                          ge::set_input_f32(g.conv1_cache, st.conv1_cache);
                      },
                      "alloc", "compute"),
                  VELORA_OK);
        std::vector<float> out;
        ge::read_f32(g.out, 0, ggml_nelements(g.out), out);
        got.insert(got.end(), out.begin(), out.end());
        // Both caches are replaced only after the run, since the callback reads the old ones. The
        // first comes straight from the end of the input; the second exists only inside the graph,
        // so it has to be read before the next fresh context.
        st.conv0_cache.assign(chunk.end() - 2 * M, chunk.end());
        ge::read_f32(g.conv1_next, 0, D, st.conv1_cache);
    }
    EXPECT_LT(max_abs(got, want), kTol);
}

// The streaming encoder over the ring, in chunks whose writes pass the ring's capacity so that it is
// compacted to the last window, gives the whole clip's encoder output; a wrong ring base does not.
TEST_F(Graphs, RingEncoderEqualsTheOfflineEncoder) {
    const vr::HParams &hp = m->hparams;
    const int32_t M = hp.enc_num_mel_bins, D = hp.enc_d_model, T = 2 * 1800; // 1800 encoder frames
    const std::vector<float> rows = random_mel(T, M, 9);
    // The ring encoder is fed the whole-clip stem, so a difference found here comes from the
    // attention over the ring and not from the stem.
    const std::vector<float> stem = offline(rows, T, true), want = offline(rows, T, false);
    const int32_t t_enc = static_cast<int32_t>(stem.size() / D);
    ASSERT_EQ(t_enc, 1800);
    vr::StreamState &st = ss().stream;
    // The loop counts on a new session whose ring_slot and ring_base are still 0. From then on
    // ring_base + ring_slot == at holds at the top of each pass: the base is the clip position of
    // the ring's row 0.
    ASSERT_TRUE(velora::causal_lm::kv_init(st.ring, m->plan.primary, vr::k_enc_ring, hp.enc_head_dim, hp.enc_n_heads,
                                           hp.enc_n_layers, GGML_TYPE_F32));
    std::vector<float> got;
    bool compacted = false;
    for (int32_t at = 0; at < t_enc; at += 200) {
        const int32_t n = std::min(200, t_enc - at), W = hp.enc_sliding_window;
        // Seven chunks of 200 fill 1400 rows, and the eighth would end at 1600, past the 1536
        // rows, so the ring is compacted when at is 1400.
        if (st.ring_slot + n > st.ring.n_ctx) {
            const int32_t keep = std::min(st.ring_slot, W);
            vr::compact_enc_ring(ss(), *m, keep, st.ring_slot);
            // The base moves by the number of rows dropped and must be updated before the slot,
            // whose old value it uses. With a window of 750, for example, slot 1400 and base 0
            // become slot 750 and base 650, and the sum is still 1400.
            st.ring_base += st.ring_slot - keep;
            st.ring_slot = keep;
            compacted = true;
        }
        // The first new query reaches back W - 1 rows, so reading starts there, or at row 0 while
        // the ring is still short. The range ends with the last new row: with slot equal to W, r0
        // is 1 and len is W - 1 + n.
        const int32_t r0 = std::max(0, st.ring_slot - W + 1), len = st.ring_slot + n - r0;
        ASSERT_EQ(vr::fresh_ctx(ss(), 256, nullptr), VELORA_OK);
        vr::EncoderChunkGraph g = vr::build_encoder_chunk_graph(ss().graph_ctx, m->weights, hp, st.ring, n,
                                                                st.ring_slot, r0, len, ss().enc_flash);
        ASSERT_NE(g.graph, nullptr);
        ggml_set_output(g.enc_out);
        // Positions count from the start of the clip, not from the ring's slots, so compaction
        // does not shift them.
        std::vector<int32_t> pos(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            pos[static_cast<size_t>(i)] = at + i;
        const std::vector<float> in(stem.begin() + static_cast<size_t>(at) * D,
                                    stem.begin() + static_cast<size_t>(at + n) * D);
        ASSERT_EQ(vr::run_graph(
                      ss(), *m, g.graph,
                      [&] {
                          ge::set_input_f32(g.embed_in, in);
                          ge::set_input_i32(g.positions, pos);
                          // The mask needs the base to turn ring rows into clip positions: row r
                          // holds position ring_base + r.
                          ge::set_input_f16(g.mask, vr::enc_chunk_mask(at, n, st.ring_base, r0, len, W));
                      },
                      "alloc", "compute"),
                  VELORA_OK);
        std::vector<float> out;
        ge::read_f32(g.enc_out, 0, ggml_nelements(g.enc_out), out);
        got.insert(got.end(), out.begin(), out.end());
        // The slot advances only after the graph has written its n rows there; the next chunk then
        // reads them as its past.
        st.ring_slot += n;
    }
    // Without this check the comparison could pass with the compaction path never taken.
    EXPECT_TRUE(compacted);
    EXPECT_LT(max_abs(got, want), 1e-3);
}

TEST(VoxtralRealtimeMasks, EncoderChunkMask) {
    // Queries 10, 11 against ring rows holding positions 7 .. 11 (base 5, read from slot 2), window 3.
    const std::vector<float> mask = vr::enc_chunk_mask(10, 2, 5, 2, 5, 3);
    // Slot 2 on base 5 is position 7, the first column. Query 10 sees 8, 9 and 10, so 7 is too old
    // and 11 lies in its future; query 11 sees 9, 10 and 11.
    const float o = 0.0f, x = -INFINITY;
    EXPECT_EQ(mask, (std::vector<float>{x, o, o, o, x, x, x, o, o, o}));
    struct Case {
        int64_t usable, consumed;
        int32_t downsample;
        int64_t want;
    };
    // What is new is cut down to whole tokens of 2 * downsample = 8 mel frames: 23 usable give 16,
    // the 7 then left give 0, and 40 usable with 16 consumed give 24.
    for (const Case &c : std::vector<Case>{{4, 0, 4, 0}, {8, 0, 4, 8}, {23, 0, 4, 16}, {23, 16, 4, 0}, {40, 16, 4, 24}})
        EXPECT_EQ(vr::new_mel_frames(c.usable, c.consumed, c.downsample), c.want);
}

// The scales of a delay against a host computation in double precision: (1 + W2 gelu(W1 t)) x norm.
TEST_F(Graphs, DelayScalesMatchAHostReference) {
    const vr::HParams &hp = m->hparams;
    const int H = hp.dec.hidden, A = hp.ada_hidden;
    ASSERT_EQ(vr::compute_ada_scales(ss(), *m, 6), VELORA_OK);
    // All layers share one tensor, H values per layer, so layer l starts at l * H.
    std::vector<float> got(static_cast<size_t>(H) * hp.dec.n_layers);
    ggml_backend_tensor_get(ss().scales.scale_all, got.data(), 0, got.size() * sizeof(float));
    auto host = velora_test::get_f32;
    const std::vector<float> inv = host(m->weights.time_inv_freq);
    std::vector<double> t(static_cast<size_t>(H), 0.0);
    // The delay is embedded as cosines in the first half of the vector and sines of the same
    // angles in the second. Swapping the halves would change every layer's scales.
    for (int i = 0; i < H / 2; ++i) {
        t[static_cast<size_t>(i)] = std::cos(6.0 * inv[static_cast<size_t>(i)]);
        t[static_cast<size_t>(H / 2 + i)] = std::sin(6.0 * inv[static_cast<size_t>(i)]);
    }
    for (int l = 0; l < hp.dec.n_layers; ++l) {
        const vr::AdaBlock &b = m->weights.dec_ada[static_cast<size_t>(l)];
        // The first matrix has A rows of H weights and the second H rows of A, hence the strides a
        // * H and i * A below.
        const std::vector<float> w1 = host(b.ada_1), w2 = host(b.ada_2);
        const std::vector<float> norm = host(m->weights.dec_blocks[static_cast<size_t>(l)].norm_ffn_w);
        std::vector<double> h(static_cast<size_t>(A));
        for (int a = 0; a < A; ++a) {
            double acc = 0;
            for (int i = 0; i < H; ++i)
                acc += w1[static_cast<size_t>(a) * H + i] * t[static_cast<size_t>(i)];
            // This is the exact GELU with erf, not the tanh approximation: an input of 1 gives 0.5
            // * (1 + 0.6827) = 0.8413.
            h[static_cast<size_t>(a)] = 0.5 * acc * (1.0 + std::erf(acc / std::sqrt(2.0)));
        }
        for (int i = 0; i < H; ++i) {
            double s = 0;
            for (int a = 0; a < A; ++a)
                s += w2[static_cast<size_t>(i) * A + a] * h[static_cast<size_t>(a)];
            // The stored scale already contains the layer's FFN norm weight, so a delay term of 0
            // would leave exactly that weight.
            const double want = (1.0 + s) * norm[static_cast<size_t>(i)];
            EXPECT_NEAR(got[static_cast<size_t>(l) * H + i], want, 1e-5) << "layer " << l << " element " << i;
        }
    }
    // The same delay again is kept; another one is recomputed and differs.
    ggml_tensor *held = ss().scales.scale_all;
    ASSERT_EQ(vr::compute_ada_scales(ss(), *m, 6), VELORA_OK);
    EXPECT_EQ(ss().scales.scale_all, held);
    ASSERT_EQ(vr::compute_ada_scales(ss(), *m, 30), VELORA_OK);
    EXPECT_EQ(ss().scales.delay, 30);
    // The scales are read through the session again, not through the held pointer, because a
    // recomputation may replace the tensor.
    std::vector<float> other(got.size());
    ggml_backend_tensor_get(ss().scales.scale_all, other.data(), 0, other.size() * sizeof(float));
    // The bound is ten times the tolerance used against the host reference, so rounding alone
    // cannot pass for a changed delay.
    EXPECT_GT(max_abs(other, got), 1e-4);
}

} // namespace
