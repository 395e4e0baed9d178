// Shaw block attention against a plain-C++ reference: exact and padded block tilings, batches, both
// ways of selecting position rows, F16 weights, block isolation and the missing-padding error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/nn/shaw_attention.h"
#include "net_harness.h"
#include "support/log_capture.h"

namespace {

using namespace nettest;
namespace gc = velora::granite_conformer;

// One block tiling to test. n_blocks * ctx_size has to be at least t_enc, because the frames are
// only ever padded up to that product; the last block may be partly padding. wtype applies to the
// query, key/value and output projections alone, while norm, bias and position tensors stay F32.
struct ShawCase {
    const char *name;
    int t_enc, ctx_size, n_blocks, batch;
    // Picks how position rows reach the attention: true passes a ctx_size x ctx_size table of row
    // numbers, false a list with one row number per offset.
    bool dist_idx;
    ggml_type wtype;
    double tol;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const ShawCase &c, std::ostream *os) { *os << c.name; }

// The heads give 2 * 3 = 6 channels against a model width of 8, so the projections are not square.
// A distance limit of 2 clips offsets of 3 and more, which blocks of four frames already contain.
constexpr int kD = 8, k_heads = 2, k_head_dim = 3, k_max_dist = 2;

// Holds each weight twice: as a tensor for the graph and as a host vector for ref_shaw. Both have
// to carry the same values, or the comparison means nothing.
struct Shaw {
    Net net;
    Rng rng{42};
    gc::ShawAttnWeights w;
    std::vector<float> naw, nab, qw, kvw, rel, ow, ob;
    explicit Shaw(ggml_type wt) {
        const int inner = k_heads * k_head_dim;
        naw = rng.vec(kD, 0.3f);
        // Done before the tensor is made, so that the graph and the reference both see the shifted
        // scale.
        for (float &e : naw)
            e += 1.0f;
        w.norm_attn_w = net.data(GGML_TYPE_F32, {kD}, naw);
        w.norm_attn_b = net.rand(rng, GGML_TYPE_F32, {kD}, 0.2f, &nab);
        w.q_w = net.rand(rng, wt, {kD, inner}, 0.4f, &qw);
        // One projection yields keys and values together: the first inner outputs of a frame are
        // its key, the next inner its value.
        w.kv_w = net.rand(rng, wt, {kD, 2 * inner}, 0.4f, &kvw);
        // One row per clipped distance, 2 * 2 + 1 = 5 in all, each k_head_dim wide and used by
        // both heads.
        w.rel_pos_emb = net.rand(rng, GGML_TYPE_F32, {k_head_dim, 2 * k_max_dist + 1}, 0.5f, &rel);
        w.out_w = net.rand(rng, wt, {inner, kD}, 0.4f, &ow);
        w.out_b = net.rand(rng, GGML_TYPE_F32, {kD}, 0.2f, &ob);
    }
};

// Maps key position minus query position to a row of rel_pos_emb: -3 is clipped to -2 and gives
// row 0, 0 gives row 2, and 3 gives row 4.
int clipped_row(int offset) { return std::clamp(offset, -k_max_dist, k_max_dist) + k_max_dist; }

// Computes the attention in double precision with plain loops and returns the t_enc real frames of
// each batch entry, one entry after another. The mask must be the one given to the graph, since
// padding is excluded through it alone.
std::vector<double> ref_shaw(const Shaw &s, const std::vector<float> &xh, const ShawCase &c,
                             const std::vector<float> &mask) {
    const int inner = k_heads * k_head_dim, cs = c.ctx_size, t_pad = c.n_blocks * cs;
    std::vector<double> out;
    for (int b = 0; b < c.batch; ++b) {
        Mat h = ref_layer_norm(frames_of(xh, kD, static_cast<size_t>(c.t_enc), static_cast<size_t>(b)), &s.naw, &s.nab,
                               1e-5);
        // Padding comes after the norm, whose bias would otherwise make these frames non-zero. The
        // query and key/value projections have no bias, so a zero frame stays zero through them.
        while (static_cast<int>(h.size()) < t_pad)
            h.push_back(std::vector<double>(kD, 0.0));
        const Mat q = ref_linear(h, s.qw, nullptr, inner), kv = ref_linear(h, s.kvw, nullptr, 2 * inner);
        Mat att = zeros(static_cast<size_t>(t_pad), inner);
        for (int n = 0; n < c.n_blocks; ++n)
            for (int hd = 0; hd < k_heads; ++hd)
                for (int i = 0; i < cs; ++i) {
                    // Queries and keys both get the block's start n * cs, so a frame meets only
                    // keys of its own block.
                    const int qi = n * cs + i;
                    std::vector<double> row(static_cast<size_t>(cs));
                    for (int j = 0; j < cs; ++j) {
                        const int kj = n * cs + j;
                        double content = 0, pos = 0;
                        for (int e = 0; e < k_head_dim; ++e) {
                            const double qv = q[qi][hd * k_head_dim + e];
                            content += qv * kv[kj][hd * k_head_dim + e];
                            // The query is also multiplied with the embedding of the clipped
                            // offset j - i; this term joins the content score before the division
                            // by sqrt(k_head_dim).
                            pos += qv * s.rel[static_cast<size_t>(clipped_row(j - i) * k_head_dim + e)];
                        }
                        // The mask has one cs x cs slice per block, with the blocks of batch entry
                        // b starting at slice b * n_blocks. It is added after the scaling, and
                        // -INFINITY there leaves a key with zero weight after the softmax.
                        row[j] = (content + pos) / std::sqrt(static_cast<double>(k_head_dim)) +
                                 mask[static_cast<size_t>(((b * c.n_blocks + n) * cs + i) * cs + j)];
                    }
                    softmax_row(row);
                    // Only the values are summed here, hence the extra inner in the column index;
                    // positions influence the weights but add nothing to the values.
                    for (int e = 0; e < k_head_dim; ++e)
                        for (int j = 0; j < cs; ++j)
                            att[qi][hd * k_head_dim + e] += row[j] * kv[n * cs + j][inner + hd * k_head_dim + e];
                }
        // Padding rows go before the output projection, whose bias would turn them into extra
        // output frames.
        att.resize(static_cast<size_t>(c.t_enc));
        append_frames(out, ref_linear(att, s.ow, &s.ob, kD));
    }
    return out;
}

// Carries the mask along with the output so that the reference can use the very values the graph
// was given.
struct Built {
    ggml_tensor *out;
    std::vector<float> mask;
};

// Makes the mask, padding and position inputs for one case and adds the attention to the net's
// graph. Nothing is computed yet; the caller does that with net.compute.
Built build(Shaw &s, ggml_tensor *x, const ShawCase &c) {
    const int cs = c.ctx_size, t_pad = c.n_blocks * cs;
    // A key column is masked for every query of its block when its frame number is t_enc or more.
    // With t_enc = 5 and cs = 4, block 1 keeps column 0 (frame 4) and masks columns 1 to 3. The
    // modulo restarts the frame count for each batch entry.
    std::vector<float> mask(static_cast<size_t>(cs * cs * c.n_blocks * c.batch), 0.0f);
    for (int e = 0; e < c.n_blocks * c.batch; ++e)
        for (int i = 0; i < cs; ++i)
            for (int j = 0; j < cs; ++j)
                if ((e % c.n_blocks) * cs + j >= c.t_enc) mask[static_cast<size_t>((e * cs + i) * cs + j)] = -INFINITY;
    ggml_tensor *m = s.net.data(GGML_TYPE_F32, {cs, cs, c.n_blocks * c.batch}, mask);
    ggml_tensor *zero_pad = nullptr;
    // The padding has no batch dimension, even for a batch. An exact tiling passes null.
    if (t_pad > c.t_enc) {
        std::vector<float> z(static_cast<size_t>(kD * (t_pad - c.t_enc)), 0.0f);
        zero_pad = s.net.data(GGML_TYPE_F32, {kD, t_pad - c.t_enc}, z);
    }
    ggml_tensor *rows = nullptr, *dist = nullptr;
    if (c.dist_idx) {
        // The key index j runs fastest, so it is the innermost dimension. For cs = 4 the first
        // query's entries are 2, 3, 4, 4.
        std::vector<int32_t> d;
        for (int i = 0; i < cs; ++i)
            for (int j = 0; j < cs; ++j)
                d.push_back(clipped_row(j - i));
        dist = s.net.data_i32({cs, cs}, d);
    } else {
        // Entry k stands for offset k - (cs - 1), covering -(cs - 1) to cs - 1. For cs = 4 the
        // seven entries are 0, 0, 1, 2, 3, 4, 4.
        std::vector<int32_t> r;
        for (int k = 0; k < 2 * cs - 1; ++k)
            r.push_back(clipped_row(k - (cs - 1)));
        rows = s.net.data_i32({2 * cs - 1}, r);
    }
    // Exactly one of dist and rows is non-null here.
    ggml_tensor *out = gc::shaw_block_attn(s.net.ctx(), x, zero_pad, dist, m, s.w, k_heads, k_head_dim, cs, c.n_blocks,
                                           c.t_enc, 1e-5f, rows);
    return {out, mask};
}

class ShawAttention : public testing::TestWithParam<ShawCase> {};

TEST_P(ShawAttention, MatchesReference) {
    const ShawCase c = GetParam();
    Shaw s(c.wtype);
    std::vector<float> xh;
    ggml_tensor *x = s.net.rand(s.rng, GGML_TYPE_F32, {kD, c.t_enc, c.batch}, 1.0f, &xh);
    const Built b = build(s, x, c);
    ASSERT_NE(b.out, nullptr);
    EXPECT_EQ(b.out->ne[1], c.t_enc);
    EXPECT_EQ(b.out->ne[2], c.batch);
    EXPECT_LT(max_rel_diff(s.net.compute({b.out}), ref_shaw(s, xh, c, b.mask)), c.tol);
}

INSTANTIATE_TEST_SUITE_P(Tilings, ShawAttention,
                         testing::Values(ShawCase{"exact_blocks", 8, 4, 2, 1, false, GGML_TYPE_F32, 1e-5},
                                         ShawCase{"padded", 5, 4, 2, 1, false, GGML_TYPE_F32, 1e-5},
                                         ShawCase{"padded_batch", 7, 3, 3, 2, false, GGML_TYPE_F32, 1e-5},
                                         ShawCase{"distance_index", 5, 4, 2, 1, true, GGML_TYPE_F32, 1e-5},
                                         ShawCase{"distance_index_batch", 6, 4, 2, 2, true, GGML_TYPE_F32, 1e-5},
                                         ShawCase{"f16_weights", 8, 4, 2, 2, false, GGML_TYPE_F16, 5e-4}),
                         [](const auto &info) { return std::string(info.param.name); });

// With the weights on the CPU and blocks of at least 64 frames the blocks are views of the
// projections and the positions and mask go into the blocked attention's mask: the same result.
TEST(ShawAttention, BlockedAttentionOnTheHostMatchesReference) {
    // The first case pads 150 frames to 3 * 64 = 192, leaving 42 masked positions in the last
    // block.
    const ShawCase cases[] = {{"padded", 150, 64, 3, 1, false, GGML_TYPE_F32, 1e-5},
                              {"padded_batch", 100, 64, 2, 2, false, GGML_TYPE_F32, 1e-5},
                              {"distance_index", 128, 64, 2, 1, true, GGML_TYPE_F32, 1e-5},
                              {"f16_weights", 128, 64, 2, 1, false, GGML_TYPE_F16, 5e-4}};
    for (const ShawCase &c : cases) {
        SCOPED_TRACE(c.name);
        Shaw s(c.wtype);
        // Has to precede build: the weights need their CPU buffer while the graph is being made,
        // since that is when the form of the attention is chosen.
        s.net.upload();
        std::vector<float> xh;
        ggml_tensor *x = s.net.rand(s.rng, GGML_TYPE_F32, {kD, c.t_enc, c.batch}, 1.0f, &xh);
        const Built b = build(s, x, c);
        ASSERT_NE(b.out, nullptr);
        EXPECT_LT(max_rel_diff(s.net.compute({b.out}), ref_shaw(s, xh, c, b.mask)), c.tol);
    }
}

// The residual form, a group of blocks at a time added into x in place, equals x plus the
// attention: groups of two blocks and a last one of one, with and without a padded last block; a
// batch takes the whole-sequence form.
TEST(ShawAttentionResidual, GroupsAddedInPlaceEqualTheSum) {
    const ShawCase cases[] = {{"exact", 20, 4, 5, 1, false, GGML_TYPE_F32, 1e-5},
                              {"padded", 18, 4, 5, 1, false, GGML_TYPE_F32, 1e-5},
                              {"one_group", 7, 4, 2, 1, false, GGML_TYPE_F32, 1e-5},
                              {"batch", 7, 3, 3, 2, false, GGML_TYPE_F32, 1e-5}};
    // Pins the group size the cases rely on: five blocks split into groups of 2, 2 and 1.
    ASSERT_EQ(gc::shaw_group_blocks(5), 2);
    ASSERT_EQ(gc::shaw_group_blocks(40), 5);
    for (const ShawCase &c : cases) {
        SCOPED_TRACE(c.name);
        Shaw s(c.wtype);
        std::vector<float> xh;
        ggml_tensor *x = s.net.rand(s.rng, GGML_TYPE_F32, {kD, c.t_enc, c.batch}, 1.0f, &xh);
        const int cs = c.ctx_size, t_pad = c.n_blocks * cs;
        // The same masking rule as in build, over whole batches: a key at or past t_enc is shut
        // out.
        std::vector<float> mask(static_cast<size_t>(cs * cs * c.n_blocks * c.batch), 0.0f);
        for (int e = 0; e < c.n_blocks * c.batch; ++e)
            for (int i = 0; i < cs; ++i)
                for (int j = 0; j < cs; ++j)
                    if ((e % c.n_blocks) * cs + j >= c.t_enc)
                        mask[static_cast<size_t>((e * cs + i) * cs + j)] = -INFINITY;
        ggml_tensor *m = s.net.data(GGML_TYPE_F32, {cs, cs, c.n_blocks * c.batch}, mask);
        ggml_tensor *zero_pad = nullptr;
        std::vector<float> zeros(static_cast<size_t>(kD * (t_pad - c.t_enc)), 0.0f);
        if (t_pad > c.t_enc) zero_pad = s.net.data(GGML_TYPE_F32, {kD, t_pad - c.t_enc}, zeros);
        std::vector<int32_t> r;
        for (int k = 0; k < 2 * cs - 1; ++k)
            r.push_back(clipped_row(k - (cs - 1)));
        ggml_tensor *out = gc::shaw_block_attn_residual(s.net.ctx(), x, zero_pad, m, s.w, k_heads, k_head_dim, cs,
                                                        c.n_blocks, c.t_enc, 1e-5f, s.net.data_i32({2 * cs - 1}, r));
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(ggml_nelements(out), ggml_nelements(x));
        // The sum uses the host copy xh, because the graph may write its result over x.
        std::vector<double> want = ref_shaw(s, xh, c, mask);
        for (size_t i = 0; i < want.size(); ++i)
            want[i] += xh[i];
        EXPECT_LT(max_rel_diff(s.net.compute({out}), want), c.tol);
    }
}

// Frames of another block never reach a frame's output.
TEST(ShawAttentionBlocks, OtherBlocksDoNotLeakIn) {
    // Two full blocks without padding, so block 0 owns the first kD * 4 = 32 values of input and
    // output.
    const ShawCase c{"iso", 8, 4, 2, 1, false, GGML_TYPE_F32, 0};
    Shaw s(GGML_TYPE_F32);
    std::vector<float> xh = s.rng.vec(static_cast<size_t>(kD * c.t_enc), 1.0f);
    std::vector<float> changed = xh;
    for (size_t i = static_cast<size_t>(kD * 4); i < changed.size(); ++i)
        changed[i] += 1.5f;
    ggml_tensor *x1 = s.net.data(GGML_TYPE_F32, {kD, c.t_enc, 1}, xh);
    ggml_tensor *x2 = s.net.data(GGML_TYPE_F32, {kD, c.t_enc, 1}, changed);
    ggml_tensor *o1 = build(s, x1, c).out;
    ggml_tensor *o2 = build(s, x2, c).out;
    // Both graphs share the same weights, and block 0 has identical input in each, which is why
    // its outputs are compared for exact equality and not within a tolerance.
    s.net.compute({o1, o2});
    const std::vector<float> a = Net::read(o1), b = Net::read(o2);
    for (size_t i = 0; i < static_cast<size_t>(kD * 4); ++i)
        EXPECT_EQ(a[i], b[i]);
    bool differs = false;
    for (size_t i = static_cast<size_t>(kD * 4); i < a.size(); ++i)
        differs |= a[i] != b[i];
    EXPECT_TRUE(differs);
}

// Two blocks of 4 need 8 frames and x has 5, so padding is required. The mask (4 * 4 * 2 = 32
// values) and the row list (2 * 4 - 1 = 7) have their proper sizes, leaving the null zero_pad as
// the reason for the refusal.
TEST(ShawAttentionErrors, MissingZeroPad) {
    Shaw s(GGML_TYPE_F32);
    std::vector<float> xh, mh(32, 0.0f);
    ggml_tensor *x = s.net.rand(s.rng, GGML_TYPE_F32, {kD, 5, 1}, 1.0f, &xh);
    ggml_tensor *m = s.net.data(GGML_TYPE_F32, {4, 4, 2}, mh);
    std::vector<int32_t> r(7, 0);
    ggml_tensor *rows = s.net.data_i32({7}, r);
    // Must be in place before the call, as the error is logged while the graph is being built.
    velora_test::LogCapture log;
    EXPECT_EQ(gc::shaw_block_attn(s.net.ctx(), x, nullptr, nullptr, m, s.w, k_heads, k_head_dim, 4, 2, 5, 1e-5f, rows),
              nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"));
}

} // namespace
