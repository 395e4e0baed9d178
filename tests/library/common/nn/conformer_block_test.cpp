// Conformer block against a plain-C++ reference: every attention mode (full, limited context,
// explicit mask, padding mask, windowed; with and without flash), both convolution routes and
// normalisations, F16 weights, the streaming caches, the observer and the geometry errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/nn/conformer.h"
#include "conformer_ref.h"
#include "net_harness.h"

namespace {

using namespace nettest;
namespace cf = velora::conformer;

// One run of the block. The defaults give full attention over five frames with batch 1, F32
// weights and biases, so a case sets only the fields in which it differs.
struct BlockCase {
    const char *name;
    int batch = 1;
    int frames = 5;
    bool flash = false;
    int kv_type = 0;
    // Limited context needs both values at zero or above; if either is negative the test sizes the
    // positional table for another mode.
    int left = -1, right = -1;
    bool explicit_mask = false; // att_mask_mode 1
    bool pad_mask = false;      // the last batch entry has its last two frames padded
    // A chunk above 0 turns on windowed attention: each chunk of queries sees `window` key frames,
    // of which `window_pad` lie before the chunk's first frame.
    int chunk = 0, window = 0, window_pad = 0;
    bool direct_pw = false, direct_dw = false, pw_2d = false;
    int conv_norm = 0;
    ggml_type wtype = GGML_TYPE_F32;
    bool biases = true;
    // Upper bound on max_rel_diff over the whole output. Cases with flash or F16 weights raise it
    // to 5e-4.
    double tol = 1e-5;
};

// gtest finds this overload by argument lookup and prints the case name in failures instead of the
// raw bytes of the struct.
void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

BlockCase mk(const char *name) {
    BlockCase c;
    c.name = name;
    return c;
}

// The names become gtest parameter names, so they must be unique and hold only letters, digits and
// underscores.
std::vector<BlockCase> block_cases() {
    std::vector<BlockCase> v;
    v.push_back(mk("plain"));
    {
        BlockCase c = mk("plain_no_biases");
        c.biases = false;
        v.push_back(c);
    }
    // F16 rounding of the positional term in the fast flash form.
    {
        BlockCase c = mk("flash_fast");
        c.flash = true;
        c.tol = 5e-4;
        v.push_back(c);
    }
    {
        BlockCase c = mk("flash_fast_f16_kv");
        c.flash = true;
        c.kv_type = GGML_TYPE_F16;
        c.tol = 5e-4;
        v.push_back(c);
    }
    {
        // The positional table shrinks to 2 + 0 + 1 = 3 entries. Query 4 sees keys 2, 3 and 4, and
        // query 0 sees only itself.
        BlockCase c = mk("limited_2_0");
        c.left = 2;
        c.right = 0;
        v.push_back(c);
    }
    {
        BlockCase c = mk("limited_1_1_flash");
        c.left = 1;
        c.right = 1;
        c.flash = true;
        c.tol = 5e-4;
        v.push_back(c);
    }
    {
        // The context is wider than the sequence: the table has 4 + 3 + 1 = 8 entries, but three
        // frames give offsets -2 to 2, so only entries 2 to 6 are read.
        BlockCase c = mk("limited_wide");
        c.frames = 3;
        c.left = 4;
        c.right = 3;
        v.push_back(c);
    }
    {
        BlockCase c = mk("explicit_mask");
        c.explicit_mask = true;
        v.push_back(c);
    }
    {
        BlockCase c = mk("explicit_mask_flash");
        c.explicit_mask = true;
        c.flash = true;
        c.tol = 5e-4;
        v.push_back(c);
    }
    {
        // Only the second entry is padded, so a mask applied to the wrong batch entry would change
        // the first one's output.
        BlockCase c = mk("batch_pad_mask");
        c.batch = 2;
        c.pad_mask = true;
        v.push_back(c);
    }
    {
        BlockCase c = mk("batch_pad_mask_flash");
        c.batch = 2;
        c.pad_mask = true;
        c.flash = true;
        c.tol = 5e-4;
        v.push_back(c);
    }
    {
        // Seven frames make three chunks, the last with one real query. Its window covers frames 5
        // to 9, of which 7 to 9 are masked; the first window starts at frame -1, which is masked
        // too.
        BlockCase c = mk("windowed");
        c.frames = 7;
        c.chunk = 3;
        c.window = 5;
        c.window_pad = 1;
        v.push_back(c);
    }
    {
        // Two full chunks whose windows are exactly frames 0 to 2 and 3 to 5, so the window mask
        // has no blocked position.
        BlockCase c = mk("windowed_exact");
        c.frames = 6;
        c.chunk = 3;
        c.window = 3;
        v.push_back(c);
    }
    {
        BlockCase c = mk("windowed_flash");
        c.frames = 7;
        c.chunk = 3;
        c.window = 5;
        c.window_pad = 1;
        c.flash = true;
        c.tol = 5e-4;
        v.push_back(c);
    }
    {
        // Five frames in chunks of two give three chunks per entry, so the mask holds 2 * 3 = 6
        // window entries.
        BlockCase c = mk("windowed_batch");
        c.batch = 2;
        c.frames = 5;
        c.chunk = 2;
        c.window = 4;
        c.window_pad = 1;
        v.push_back(c);
    }
    {
        BlockCase c = mk("direct_pw");
        c.direct_pw = true;
        v.push_back(c);
    }
    {
        BlockCase c = mk("pointwise_2d");
        c.pw_2d = true;
        v.push_back(c);
    }
    {
        BlockCase c = mk("direct_dw");
        c.direct_dw = true;
        v.push_back(c);
    }
    {
        BlockCase c = mk("conv_layer_norm");
        c.conv_norm = 1;
        v.push_back(c);
    }
    {
        BlockCase c = mk("batch_conv_routes");
        c.batch = 2;
        c.direct_dw = true;
        c.conv_norm = 1;
        v.push_back(c);
    }
    {
        BlockCase c = mk("f16_weights");
        c.wtype = GGML_TYPE_F16;
        c.tol = 5e-4;
        v.push_back(c);
    }
    {
        BlockCase c = mk("f16_weights_flash_auto");
        c.wtype = GGML_TYPE_F16;
        c.flash = true;
        c.kv_type = GGML_TYPE_COUNT;
        c.tol = 5e-4;
        v.push_back(c);
    }
    return v;
}

class ConformerBlock : public testing::TestWithParam<BlockCase> {};

// Runs one block through ggml and repeats it in doubles from the host copies of the same weights
// and inputs. The reference handles one batch entry at a time and appends its frames, which gives
// the same order as the tensor's memory.
TEST_P(ConformerBlock, MatchesReference) {
    const BlockCase c = GetParam();
    Net net;
    Rng rng(1234);
    BlockWeights bw = make_block_weights(net, rng, c.wtype, c.pw_2d, c.biases);
    const HostBlock &w = bw.host;
    const int d = w.d, t = c.frames, b = c.batch, nh = w.heads;
    const bool windowed = c.chunk > 0;
    const bool limited = c.left >= 0 && c.right >= 0;
    // Division rounded up, so a partial last chunk counts: (7 + 3 - 1) / 3 = 3.
    const int n_chunks = windowed ? (t + c.chunk - 1) / c.chunk : 0;
    // One table entry per possible offset between query and key. Five frames in full attention
    // need 2 * 5 - 1 = 9, and chunks of 3 with windows of 5 need 3 + 5 - 1 = 7.
    const int p = windowed ? c.chunk + c.window - 1 : limited ? c.left + c.right + 1 : 2 * t - 1;

    std::vector<float> xh, ph;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {d, t, b}, 1.0f, &xh);
    ggml_tensor *pos = net.rand(rng, GGML_TYPE_F32, {d, p}, 1.0f, &ph);

    cf::BlockParams bp;
    bp.d_model = d;
    bp.n_heads = nh;
    bp.conv_kernel = w.kernel;
    bp.kv_type = c.kv_type;
    bp.flash_attn = c.flash;
    bp.policy.direct_pw = c.direct_pw;
    bp.policy.direct_dw_module = c.direct_dw;
    bp.att_context_left = c.left;
    bp.att_context_right = c.right;
    bp.conv_norm_type = c.conv_norm;

    // Masks: padded keys of the last batch entry, an explicit banded mask, or the windows' own mask.
    const int n_pad = c.pad_mask ? 2 : 0;
    std::vector<float> padh, exph, winh, tmh;
    if (c.pad_mask) {
        padh.assign(static_cast<size_t>(t * b), 0.0f);
        for (int j = t - n_pad; j < t; ++j)
            padh[static_cast<size_t>((b - 1) * t + j)] = -INFINITY;
        // This mask is added to the scores, so 0 keeps a key and minus infinity removes it. It has
        // one value per key and batch entry, shared by the heads and queries.
        bp.pad_mask = net.data(GGML_TYPE_F32, {t, 1, 1, b}, padh);
        // The convolution mask is multiplied instead, so the same padded frames are marked with 0
        // and the others with 1.
        tmh.assign(static_cast<size_t>(t * b), 1.0f);
        for (int j = t - n_pad; j < t; ++j)
            tmh[static_cast<size_t>((b - 1) * t + j)] = 0.0f;
        bp.conv_time_mask = net.data(GGML_TYPE_F32, {t, 1, b}, tmh);
    }
    if (c.explicit_mask) {
        bp.att_mask_mode = 1;
        bp.att_context_left = 1; // ignored in this mode
        bp.att_context_right = 0;
        exph.assign(static_cast<size_t>(t * t * b), 0.0f);
        // The band lets query i see keys i - 2 to i + 1. With five frames, query 3 sees keys 1 to
        // 4.
        for (int bb = 0; bb < b; ++bb)
            for (int i = 0; i < t; ++i)
                for (int j = 0; j < t; ++j)
                    if (j > i + 1 || j < i - 2) exph[static_cast<size_t>((bb * t + i) * t + j)] = -INFINITY;
        bp.chunked_mask = net.data(GGML_TYPE_F32, {t, t, 1, b}, exph);
    }
    if (windowed) {
        bp.window_chunk = c.chunk;
        bp.window_len = c.window;
        bp.window_pad = c.window_pad;
        winh.assign(static_cast<size_t>(c.window * c.chunk * b * n_chunks), 0.0f);
        // Batch entries and chunks share one dimension with the chunk running fastest: e = bb *
        // n_chunks + n. The reference below indexes winh the same way, so both must change
        // together.
        for (int e = 0; e < b * n_chunks; ++e) {
            const int n = e % n_chunks;
            for (int q = 0; q < c.chunk; ++q)
                for (int k = 0; k < c.window; ++k) {
                    const int frame = n * c.chunk - c.window_pad + k;
                    if (frame < 0 || frame >= t)
                        winh[static_cast<size_t>((e * c.chunk + q) * c.window + k)] = -INFINITY;
                }
        }
        // This sets the same field as the explicit mask, so a case can use only one of the two.
        bp.chunked_mask = net.data(GGML_TYPE_F32, {c.window, c.chunk, 1, b * n_chunks}, winh);
    }

    ggml_tensor *out = cf::build_conformer_block(net.ctx(), x, pos, bw.view, bp, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->ne[0], d);
    ASSERT_EQ(out->ne[1], t);
    ASSERT_EQ(out->ne[2], b);
    const std::vector<float> got = net.compute({out});

    // All batch entries share this one positional table.
    const Mat pe = frames_of(ph, static_cast<size_t>(d), static_cast<size_t>(p), 0);
    std::vector<double> want;
    for (int bb = 0; bb < b; ++bb) {
        const Mat xb = frames_of(xh, d, t, bb);
        Mat x1 = ref_macaron(xb, w.n1w, w.n1b, w.f1w1, w.f1b1, w.f1w2, w.f1b2, w.ff, d);
        const Mat hn = ref_layer_norm(x1, &w.naw, opt(w.nab), 1e-5);
        // Keys and values are projected once for all frames, and the windows copy rows from them.
        // A position outside the sequence is therefore a plain zero vector, without the
        // projection's bias.
        const Mat kk = ref_linear(hn, w.kw, opt(w.kb), d), vv = ref_linear(hn, w.vw, opt(w.vb), d);
        Mat att;
        if (windowed) {
            // Every chunk of C queries attends to its own window of W key frames (zero outside).
            att = zeros(t, d);
            const HostBlock &hw = w;
            for (int n = 0; n < n_chunks; ++n) {
                Mat hq, kw, vw;
                for (int q = 0; q < c.chunk; ++q) {
                    const int frame = n * c.chunk + q;
                    // Missing queries are filled with zeros to keep the chunk at full length. The
                    // positional column is counted from the number of queries: with three, query 0
                    // and key 0 read column 2, while a single row would read column 0.
                    hq.push_back(frame < t ? hn[frame] : std::vector<double>(d, 0.0));
                }
                for (int k = 0; k < c.window; ++k) {
                    const int frame = n * c.chunk - c.window_pad + k;
                    const bool in = frame >= 0 && frame < t;
                    kw.push_back(in ? kk[frame] : std::vector<double>(d, 0.0));
                    vw.push_back(in ? vv[frame] : std::vector<double>(d, 0.0));
                }
                RefAttnSpec spec;
                spec.mask = [&, n, bb](int, int qi, int kj) {
                    return static_cast<double>(
                        winh[static_cast<size_t>(((bb * n_chunks + n) * c.chunk + qi) * c.window + kj)]);
                };
                const Mat a = ref_rel_attention(hw, hq, kw, vw, pe, spec);
                // Rows for the filled-in queries are dropped here.
                for (int q = 0; q < c.chunk; ++q)
                    if (n * c.chunk + q < t) att[n * c.chunk + q] = a[q];
            }
        } else {
            RefAttnSpec spec;
            // An explicit mask replaces the context limits, in line with att_mask_mode 1 on the
            // tested side.
            if (limited && !c.explicit_mask) {
                spec.left = c.left;
                spec.right = c.right;
            }
            // Both masks are additive, so they can be summed. The explicit one depends on query
            // and key, the padding one on the key alone.
            spec.mask = [&, bb](int, int i, int j) {
                double m = 0;
                if (c.explicit_mask) m += exph[static_cast<size_t>((bb * t + i) * t + j)];
                if (c.pad_mask) m += padh[static_cast<size_t>(bb * t + j)];
                return m;
            };
            att = ref_rel_attention(w, hn, kk, vv, pe, spec);
        }
        const Mat x2 = add(x1, att);
        // The pads stay at -1, which makes the reference pad equally on both sides.
        RefConvSpec cs;
        cs.layer_norm = c.conv_norm == 1;
        if (c.pad_mask)
            for (int j = 0; j < t; ++j)
                cs.time_mask.push_back(tmh[static_cast<size_t>(bb * t + j)]);
        // ref_conv_module expects frames that are already normalised, while the residual adds x2
        // as it was before the norm.
        const Mat x3 = add(x2, ref_conv_module(w, ref_layer_norm(x2, &w.ncw, opt(w.ncb), 1e-5), cs));
        const Mat x4 = ref_macaron(x3, w.n2w, w.n2b, w.f2w1, w.f2b1, w.f2w2, w.f2b2, w.ff, d);
        append_frames(want, ref_layer_norm(x4, &w.now, opt(w.nob), 1e-5));
    }
    EXPECT_LT(max_rel_diff(got, want), c.tol);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConformerBlock, testing::ValuesIn(block_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// w0 x + w1 y, with the plain sum as the default weights.
TEST(ConformerWeightedResidual, WeighsBothPaths) {
    struct Case {
        velora::conformer::ResidualWeights w;
        float x_factor, y_factor;
    };
    // An empty initialiser takes the default weights, so the first case fixes both defaults at 1.
    // The other two check that each weight reaches its own operand.
    for (const Case &c : {Case{{}, 1.0f, 1.0f}, Case{{1.5f, 0.5f}, 1.5f, 0.5f}, Case{{2.0f, 1.0f}, 2.0f, 1.0f}}) {
        SCOPED_TRACE(c.w.w0);
        nettest::Net net;
        nettest::Rng rng(3);
        std::vector<float> hx, hy;
        ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {4, 3}, 1.0f, &hx);
        ggml_tensor *y = net.rand(rng, GGML_TYPE_F32, {4, 3}, 1.0f, &hy);
        const std::vector<float> out = net.compute({velora::conformer::weighted_residual(net.ctx(), x, y, c.w)});
        ASSERT_EQ(out.size(), hx.size());
        // EXPECT_FLOAT_EQ allows a few units in the last place, which leaves room for a different
        // rounding of the two products and the sum.
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_FLOAT_EQ(out[i], c.x_factor * hx[i] + c.y_factor * hy[i]);
    }
}

} // namespace
