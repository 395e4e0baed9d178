// The parakeet encoder: attention geometry and masks as tables, the relative-position table, stage
// lengths, and the whole graph under each geometry against a double-precision host reference of the
// conformer blocks (banded dense attention where the graph attends in blocks).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/parakeet/encoder_graph.h"
#include "harness.h"
#include "library/common/nn/conformer_ref.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using velora::parakeet::AttentionGeometry;
using velora::parakeet::ParakeetHParams;
using velora::parakeet::ParakeetModel;

// Sets just the three context fields; everything else keeps the ParakeetHParams defaults, so the
// table below depends on style, context and T alone.
ParakeetHParams geometry_hp(int style, int left, int right) {
    ParakeetHParams hp;
    hp.att_context_style = style;
    hp.att_context_left = left;
    hp.att_context_right = right;
    return hp;
}

// One row gives the inputs, then the expected geometry in the order of the initialisers.
// block_left is compared with g.left, the left context carried by a block, while att_left and
// att_right are the attention context itself, -1 when it has no limit.
struct GeometryCase {
    int style, left, right, T;
    bool covers_all, blocked, dense;
    int block, block_left, span, n_pos, centre, att_left, att_right;
};

TEST(ParakeetEncoderGeometry, Table) {
    using velora::parakeet::att_chunked_limited;
    using velora::parakeet::att_regular;
    // n_pos and centre follow from the kind of attention. Full or dense attention needs every
    // offset between two frames: 2T - 1 positions, centre T - 1, as 399 and 199 for T = 200.
    // Banded attention needs left + right + 1: 513 for (256, 256), centre 256. Blocked attention
    // needs span + block - 1, centre block_left + block - 1: 640 + 128 - 1 = 767 and 256 + 128 - 1
    // = 383.
    const GeometryCase cases[] = {
        // (256, 256): the window covers 200 frames, so attention is full.
        {att_regular, 256, 256, 200, true, false, false, 0, 0, 0, 399, 199, -1, -1},
        // 2000 frames: W = 512 gives blocks of 128, span 640, blocked since 2000 > 640.
        {att_regular, 256, 256, 2000, false, true, false, 128, 256, 640, 767, 383, 256, 256},
        // 600 frames fit one span: banded attention over the window table.
        {att_regular, 256, 256, 600, false, false, false, 0, 0, 0, 513, 256, 256, 256},
        // Chunks of 14 with 70 frames of left context: dense up to 12 spans, blocked beyond.
        {att_chunked_limited, 70, 13, 1000, false, false, true, 0, 0, 0, 1999, 999, 70, 13},
        {att_chunked_limited, 70, 13, 1100, false, true, true, 14, 70, 84, 97, 83, 70, 13},
        // Left context shorter than the right one: never blocked.
        {att_regular, 10, 20, 500, false, false, false, 0, 0, 0, 31, 10, 10, 20},
        // Unlimited context.
        {att_regular, -1, -1, 50, false, false, false, 0, 0, 0, 99, 49, -1, -1},
    };
    for (const GeometryCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.style << " " << c.left << " " << c.right << " T=" << c.T);
        const AttentionGeometry g = velora::parakeet::attention_geometry(geometry_hp(c.style, c.left, c.right), c.T);
        EXPECT_EQ(g.window_covers_all, c.covers_all);
        EXPECT_EQ(g.blocked(), c.blocked);
        // The dense flag does not exclude blocking: the 1100-frame chunked row has both set, since
        // 1100 is past 12 x 84 = 1008, while the 1000-frame row is dense alone.
        EXPECT_EQ(g.dense_mask, c.dense);
        EXPECT_EQ(g.block, c.block);
        EXPECT_EQ(g.left, c.block_left);
        EXPECT_EQ(g.span, c.span);
        EXPECT_EQ(g.n_pos, c.n_pos);
        EXPECT_EQ(g.centre, c.centre);
        EXPECT_EQ(g.att_left, c.att_left);
        EXPECT_EQ(g.att_right, c.att_right);
    }
}

// Each stage halves the length. The regular style rounds up, 101, 51, 26, 13. The chunked style
// gives n / 2 + 1 in whole numbers, which differs for even lengths only: 26 becomes 14 instead of
// 13.
TEST(ParakeetEncoderGeometry, StageLengths) {
    ParakeetHParams hp;
    hp.frontend.hop_length = 160;
    EXPECT_EQ(velora::parakeet::pre_encode_stage_lengths(hp, 16000, 101), (std::array<int32_t, 4>{101, 51, 26, 13}));
    hp.att_context_style = velora::parakeet::att_chunked_limited;
    EXPECT_EQ(velora::parakeet::pre_encode_stage_lengths(hp, 16000, 101), (std::array<int32_t, 4>{101, 51, 26, 14}));
    // Back to the regular style, so that only the starting length changes: 100 in place of the 101
    // mel frames passed in. The chunked rounding would give 51, 26, 14 from the same start.
    hp.att_context_style = velora::parakeet::att_regular;
    hp.length_masking_enabled = true; // the sample count decides: 16000 / 160
    EXPECT_EQ(velora::parakeet::pre_encode_stage_lengths(hp, 16000, 101), (std::array<int32_t, 4>{100, 50, 25, 13}));
}

// The masks are added to the attention scores: 0 leaves a key open and minus infinity removes it
// from the softmax.
constexpr float k_inf = std::numeric_limits<float>::infinity();

// Counts the open keys of a mask row.
int zeros_in(const float *row, int n) {
    int z = 0;
    for (int i = 0; i < n; ++i)
        z += row[i] == 0.0f;
    return z;
}

TEST(ParakeetEncoderMasks, LocalWindowRowsSeeTheirBandAndPaddedRowsOneKey) {
    // The keys of a block run from L before its first query to R after its last one, hence L + R +
    // B = 9 columns. Ten frames in blocks of 4 take 3 blocks, so the mask has 12 rows, and rows 9
    // to 11 lie past the valid length.
    const int B = 4, L = 3, R = 2, seq = 10, valid = 9, width = L + R + B;
    std::vector<float> m(static_cast<size_t>(3) * B * width);
    velora::parakeet::compute_local_window_mask(m.data(), valid, seq, B, L, R);
    for (int q = 0; q < 12; ++q) {
        const float *row = m.data() + static_cast<size_t>(q) * width;
        // A row with every key at minus infinity would turn into NaN in the softmax, so a padded
        // row keeps exactly one open key, column 0.
        if (q >= valid) {
            EXPECT_EQ(zeros_in(row, width), 1) << q;
            EXPECT_EQ(row[0], 0.0f);
            continue;
        }
        const int b = q / B;
        for (int k = 0; k < width; ++k) {
            // Column k is relative to the block, not to the query. Query 5 is in block 1, whose
            // columns start at key 1; its band of keys 2 to 7 is columns 1 to 6. In block 0 the
            // first three columns are negative keys and must stay closed.
            const int key = b * B - L + k;
            const bool open = key >= q - L && key <= q + R && key >= 0 && key < valid;
            EXPECT_EQ(row[k], open ? 0.0f : -k_inf) << "q " << q << " k " << k;
        }
    }
}

TEST(ParakeetEncoderMasks, ChunkWindowsMatchTheDenseChunkMask) {
    // The window mask takes its left context in chunks (2), the dense mask in frames (2 x 3 = 6),
    // with a right context of C - 1 = 2. Ten frames in chunks of 3 make 4 blocks, so rows 10 and
    // 11 are padding.
    const int C = 3, lc = 2, T = 10, width = C * (lc + 1), n_blocks = (T + C - 1) / C;
    std::vector<float> win(static_cast<size_t>(n_blocks) * C * width), dense(static_cast<size_t>(T) * T);
    velora::parakeet::compute_chunked_limited_window_mask(win.data(), T, T, C, lc);
    velora::parakeet::compute_dense_chunk_mask(dense.data(), T, lc * C, C - 1);
    for (int q = 0; q < n_blocks * C; ++q) {
        const float *row = win.data() + static_cast<size_t>(q) * width;
        if (q >= T) {
            EXPECT_EQ(zeros_in(row, width), 1);
            continue;
        }
        for (int k = 0; k < width; ++k) {
            // Maps a window column back to its absolute key. For query 9, in chunk 3, the columns
            // are keys 3 to 11; keys 10 and 11 do not exist in the dense mask, so they are
            // expected closed without reading it.
            const int key = (q / C - lc) * C + k;
            const float want = key >= 0 && key < T ? dense[static_cast<size_t>(q) * T + key] : -k_inf;
            EXPECT_EQ(row[k], want) << q << " " << k;
        }
    }
    // Query 7 (chunk 2) sees chunks 0 to 2: keys 0 .. 8.
    EXPECT_EQ(zeros_in(dense.data() + 7 * T, T), 9);
    // Key 9 is only 2 frames ahead of query 7, within the right context of 2, yet it is closed:
    // the context is counted from the chunk and not from the query.
    EXPECT_EQ(dense[7 * T + 9], -k_inf);
}

TEST(ParakeetEncoderMasks, BufferedStreamingMaskKeepsLeftChunkAndRightContext) {
    // A query sees from L frames before its chunk to R frames after it, cut at the valid length.
    // All queries of a chunk therefore share one range of keys.
    const int T = 12, L = 2, C = 4, R = 1, valid = 10;
    std::vector<float> m(static_cast<size_t>(T) * T);
    velora::parakeet::compute_chunked_limited_with_rc_mask(m.data(), T, L, C, R, valid);
    // Query 5: chunk starts at 4, keys 2 .. 8.
    for (int u = 0; u < T; ++u)
        EXPECT_EQ(m[5 * T + u], (u >= 2 && u <= 8) ? 0.0f : -k_inf) << u;
    // Query 9: chunk starts at 8, keys 6 .. 9 (valid length 10).
    EXPECT_EQ(zeros_in(m.data() + 9 * T, T), 4);
    // Query 10 is past the valid length and has no open key at all, unlike the padded rows of the
    // two window masks above, which keep one.
    EXPECT_EQ(zeros_in(m.data() + 10 * T, T), 0);
}

TEST(ParakeetEncoderInputs, PositionTableRunsFromTheCentreDown) {
    std::vector<float> table, inv;
    // Width 8, 5 positions, centre 2: row i holds position 2 - i, so the rows run 2, 1, 0, -1, -2.
    // Sines are in the even columns and cosines in the odd ones, at frequencies 1, 0.1, 0.01 and
    // 0.001.
    velora::parakeet::fill_pos_table(table, inv, 8, 5, 2);
    ASSERT_EQ(table.size(), 40u);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k) {
            const double f = std::exp(-std::log(10000.0) * 2.0 * k / 8.0);
            const double p = 2 - i;
            EXPECT_NEAR(table[i * 8 + 2 * k], std::sin(p * f), 1e-6);
            EXPECT_NEAR(table[i * 8 + 2 * k + 1], std::cos(p * f), 1e-6);
        }
    // A width of 1 has no room for a sine and cosine pair, so the table is all zeros. The vectors
    // are reused on purpose: the 40 earlier values must shrink to 3 with nothing left over.
    velora::parakeet::fill_pos_table(table, inv, 1, 3, 1);
    EXPECT_EQ(table, std::vector<float>(3, 0.0f));
}

TEST(ParakeetEncoderGraph, RefusesBadGeometry) {
    const ParakeetModel &m = parakeet_test::compact_model("tdt");
    parakeet_test::Compute c(m);
    velora_test::LogCapture log;
    // A copy, so that each refusal can be provoked by one bad field while the weights stay those
    // of the shared model.
    ParakeetHParams hp = m.hparams;
    auto b = velora::parakeet::build_encoder_graph(c.context(), m.weights, hp, 0, GGML_TYPE_COUNT, "CPU", 1, false,
                                                   false, 0);
    EXPECT_EQ(b.graph, nullptr);
    EXPECT_TRUE(log.contains("parakeet encoder: invalid arg"));
    hp.subsampling_factor = 4;
    b = velora::parakeet::build_encoder_graph(c.context(), m.weights, hp, 100, GGML_TYPE_COUNT, "CPU", 1, false, false,
                                              0);
    EXPECT_EQ(b.output, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"));
    // Restores the subsampling factor before spoiling the mel count; otherwise the previous
    // refusal could answer first. 76 / 8 leaves a remainder of 4.
    hp = m.hparams;
    hp.frontend.num_mels = 76;
    b = velora::parakeet::build_encoder_graph(c.context(), m.weights, hp, 100, GGML_TYPE_COUNT, "CPU", 1, false, false,
                                              0);
    EXPECT_EQ(b.mel_in, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "parakeet encoder: n_mels=76 not divisible by subsampling_factor=8"));
}

// Host copy of block i of a fixture model, batch norm folded as the model folds it.
nettest::HostBlock host_block(const velora_test::ParakeetFixture &fx, const ParakeetHParams &hp, int i) {
    nettest::HostBlock h;
    h.d = hp.d_model;
    h.heads = hp.n_heads;
    h.ff = hp.d_ff;
    h.kernel = hp.conv_kernel;
    const std::string x = "enc.blocks." + std::to_string(i) + ".";
    // Reads the values from the fixture and not from the loaded model, so the reference does not
    // inherit what loading does to the weights.
    auto v = [&](const char *s) { return fx.values(x + s); };
    h.n1w = v("norm_ff1.weight"), h.n1b = v("norm_ff1.bias");
    h.f1w1 = v("ff1.linear1.weight"), h.f1b1 = v("ff1.linear1.bias");
    h.f1w2 = v("ff1.linear2.weight"), h.f1b2 = v("ff1.linear2.bias");
    h.naw = v("norm_attn.weight"), h.nab = v("norm_attn.bias");
    h.qw = v("attn.linear_q.weight"), h.qb = v("attn.linear_q.bias");
    h.kw = v("attn.linear_k.weight"), h.kb = v("attn.linear_k.bias");
    h.vw = v("attn.linear_v.weight"), h.vb = v("attn.linear_v.bias");
    h.ow = v("attn.linear_out.weight"), h.ob = v("attn.linear_out.bias");
    h.pw = v("attn.linear_pos.weight"), h.pu = v("attn.pos_bias_u"), h.pv = v("attn.pos_bias_v");
    h.ncw = v("norm_conv.weight"), h.ncb = v("norm_conv.bias");
    h.p1w = v("conv.pointwise1.weight"), h.p1b = v("conv.pointwise1.bias");
    h.dww = v("conv.depthwise.weight"), h.dwb = v("conv.depthwise.bias");
    h.p2w = v("conv.pointwise2.weight"), h.p2b = v("conv.pointwise2.bias");
    const auto g = v("conv.bn.weight"), b = v("conv.bn.bias"), mu = v("conv.bn.running_mean"),
               var = v("conv.bn.running_var");
    h.bns.resize(g.size());
    h.bnh.resize(g.size());
    for (size_t c = 0; c < g.size(); ++c) {
        // Batch norm with running statistics, g (x - mu) / sqrt(var + eps) + b, is rewritten as
        // bns x + bnh. With g = 2, var = 4, mu = 3 and b = 1, the scale is about 1 and the offset
        // about 1 - 3 = -2. The offset uses the scale just computed, so the two lines keep this
        // order.
        h.bns[c] = g[c] / std::sqrt(var[c] + 1e-5f);
        h.bnh[c] = b[c] - mu[c] * h.bns[c];
    }
    h.n2w = v("norm_ff2.weight"), h.n2b = v("norm_ff2.bias");
    h.f2w1 = v("ff2.linear1.weight"), h.f2b1 = v("ff2.linear1.bias");
    h.f2w2 = v("ff2.linear2.weight"), h.f2b2 = v("ff2.linear2.bias");
    h.now = v("norm_out.weight"), h.nob = v("norm_out.bias");
    return h;
}

nettest::Mat ref_block(const nettest::HostBlock &w, const nettest::Mat &x, const nettest::Mat &pos,
                       const nettest::RefAttnSpec &spec) {
    using namespace nettest;
    const Mat x1 = ref_macaron(x, w.n1w, w.n1b, w.f1w1, w.f1b1, w.f1w2, w.f1b2, w.ff, w.d);
    // One normalised input serves the queries, keys and values, but the residual is added to x1,
    // before the norm. The convolution below does the same with x2.
    const Mat h = ref_layer_norm(x1, &w.naw, opt(w.nab), 1e-5);
    const Mat k = ref_linear(h, w.kw, opt(w.kb), w.d), v = ref_linear(h, w.vw, opt(w.vb), w.d);
    const Mat x2 = add(x1, ref_rel_attention(w, h, k, v, pos, spec));
    const Mat x3 = add(x2, ref_conv_module(w, ref_layer_norm(x2, &w.ncw, opt(w.ncb), 1e-5), RefConvSpec{}));
    const Mat x4 = ref_macaron(x3, w.n2w, w.n2b, w.f2w1, w.f2b1, w.f2w2, w.f2b2, w.ff, w.d);
    return ref_layer_norm(x4, &w.now, opt(w.nob), 1e-5);
}

// An expected outcome beside the settings that lead to it. The label becomes part of the test
// name, so it must be unique and hold only letters, digits and underscores.
struct GraphCase {
    const char *label;
    const char *style;
    int left, right, mel_frames;
    bool blocked, dense, covers_all;
};

class ParakeetEncoderReference : public ::testing::TestWithParam<GraphCase> {};

// The graph's blocks, fed the graph's own pre-encoder output, against the reference with the same
// context expressed as dense banded attention.
TEST_P(ParakeetEncoderReference, MatchesTheHostReference) {
    const GraphCase &c = GetParam();
    velora_test::ParakeetProfile p = velora_test::ParakeetProfile::compact();
    p.style = c.style;
    p.write_att_context = true;
    p.att_left = c.left;
    p.att_right = c.right;
    const velora_test::ParakeetFixture fx(p, 7);
    parakeet_test::ModelPtr m;
    ASSERT_EQ(parakeet_test::load_fixture(fx, {}, m), VELORA_OK);
    // The context is read back from the loaded model, so the reference below uses what the loader
    // took from the file.
    const ParakeetHParams &hp = m->hparams;

    for (const bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        // The variable has to be set before the graph is built and stay set through the run; the
        // pointer holds it until the end of the iteration.
        std::unique_ptr<velora_test::ScopedEnv> no_flash;
        if (!flash) no_flash = std::make_unique<velora_test::ScopedEnv>("VELORA_NO_FLASH", "1");
        parakeet_test::Compute comp(*m);
        auto b = velora::parakeet::build_encoder_graph(comp.context(), m->weights, hp, c.mel_frames, GGML_TYPE_COUNT,
                                                       m->backend_name.c_str(), 1, false, false, 0);
        ASSERT_NE(b.graph, nullptr);
        EXPECT_EQ(b.geometry.blocked(), c.blocked);
        // Only blocked or dense attention has a mask input. The banded and full cases leave the
        // pointer null, which is why the upload below checks it.
        EXPECT_EQ(b.attn_mask != nullptr, c.blocked || c.dense);
        EXPECT_EQ(b.window_covers_all, c.covers_all);
        // Marks an inner tensor as an output before the graph is allocated; without it, its memory
        // may be reused by later operations and the values read after the run would be wrong.
        ggml_set_output(b.pre_encode_out);
        const int T = b.n_frames, d = hp.d_model;
        const std::vector<float> mel =
            velora_test::random_values(static_cast<size_t>(c.mel_frames) * hp.frontend.num_mels, 3);
        std::vector<float> table, inv;
        // This table follows the geometry the graph chose, and its size changes with it; the
        // reference builds its own full table further down.
        velora::parakeet::fill_pos_table(table, inv, d, b.geometry.n_pos, b.geometry.centre);
        ASSERT_TRUE(comp.run(b.graph, [&] {
            parakeet_test::set_f32(b.mel_in, mel);
            parakeet_test::set_f32(b.pos_emb, table);
            if (b.attn_mask != nullptr)
                parakeet_test::set_f32(b.attn_mask, velora::parakeet::attention_mask_values(b, hp));
        }));
        const std::vector<float> pre = parakeet_test::get_f32(b.pre_encode_out);
        const std::vector<float> got = parakeet_test::get_f32(b.output);
        ASSERT_EQ(got.size(), static_cast<size_t>(T) * d);

        // Reference: full position table (centre T - 1) and an explicit mask of the context.
        std::vector<float> full, inv2;
        velora::parakeet::fill_pos_table(full, inv2, d, 2 * T - 1, T - 1);
        nettest::Mat pos = nettest::frames_of(full, d, 2 * T - 1, 0);
        nettest::RefAttnSpec spec;
        const int L = hp.att_context_left, R = hp.att_context_right;
        if (hp.att_context_style == velora::parakeet::att_chunked_limited) {
            std::vector<float> dense(static_cast<size_t>(T) * T);
            velora::parakeet::compute_dense_chunk_mask(dense.data(), T, L, R);
            // The mask is captured by value because the lambda is called after this scope has
            // ended and the vector is gone.
            spec.mask = [dense, T](int, int i, int j) {
                return static_cast<double>(dense[static_cast<size_t>(i) * T + j]);
            };
        } else if (L >= 0 && R >= 0) {
            // The band is on the offset from query to key: with (3, 9), query 10 sees keys 7 to
            // 19. An unlimited context sets no mask at all.
            spec.mask = [L, R](int, int i, int j) { return (j - i < -L || j - i > R) ? -INFINITY : 0.0; };
        }
        nettest::Mat x = nettest::frames_of(pre, d, T, 0);
        // Each block reads the reference output of the one before, not the graph's, so differences
        // add up over the layers and the bound covers the whole stack.
        for (int i = 0; i < hp.n_layers; ++i)
            x = ref_block(host_block(fx, hp, i), x, pos, spec);
        std::vector<double> want;
        nettest::append_frames(want, x);
        // Flash attention takes the positional scores as F16.
        EXPECT_LT(nettest::max_rel_diff(got, want), flash ? 2e-2 : 1e-4);
    }
}

// The mel counts are chosen for the T they give after three halvings. Regular: 200 gives 25, which
// fits the span of 32, and 300 gives 38. Chunked, with its own rounding: 400 gives 201, 101, 51,
// under the limit of 12 x 8 = 96, and 800 gives 401, 201, 101, just over it.
INSTANTIATE_TEST_SUITE_P(
    Geometries, ParakeetEncoderReference,
    ::testing::Values(
        // 400 mel frames give T = 50; window (8, 8): W = 16, blocks of 16, span 32 < 50.
        GraphCase{"blocked_local", "regular", 8, 8, 400, true, false, false},
        GraphCase{"banded", "regular", 8, 8, 200, false, false, false},
        GraphCase{"covers_all", "regular", 64, 64, 200, false, false, true},
        GraphCase{"left_shorter", "regular", 3, 9, 300, false, false, false},
        // Chunks of 2 with 6 frames of left context: span 8; dense up to 96 frames, blocked beyond.
        GraphCase{"chunked_dense", "chunked_limited", 6, 1, 400, false, true, false},
        GraphCase{"chunked_blocked", "chunked_limited", 6, 1, 800, true, true, false}),
    [](const ::testing::TestParamInfo<GraphCase> &info) { return std::string(info.param.label); });

} // namespace
