// SAN-M blocks against a plain-C++ reference: residual and projection blocks with the FSMN memory,
// padding masks, flash and soft-max routes, both FSMN convolution routes, and the positional table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/nn/san_m.h"
#include "net_harness.h"

namespace {

using namespace nettest;
namespace sn = velora::sanm;

// Host copies of one block's weights, filled by make_sanm and read by the ref_ functions. The
// sizes have to be set before make_sanm runs, since it shapes every tensor from them, and heads
// must divide d: 8 / 2 gives heads of width 4.
struct HostSanm {
    int d_in = 8, d = 8, heads = 2, kernel = 5, ff = 12;
    std::vector<float> naw, nab, qkvw, qkvb, ow, ob, fw, nfw, nfb, f1w, f1b, f2w, f2b;
};

// Builds the block's tensors and keeps the same weights in h for the reference. wt applies to the
// linear matrices only; norms, biases and the FSMN kernel stay F32.
sn::SanmBlockView make_sanm(Net &net, Rng &rng, HostSanm &h, ggml_type wt) {
    sn::SanmBlockView v;
    // The offset is added before both the host copy and the tensor are made, so they agree. Norm
    // scales use offset 1 and so lie around 1; biases use 0.
    auto vec = [&](std::vector<float> *host, int n, float scale, float offset) {
        std::vector<float> x = rng.vec(static_cast<size_t>(n), scale);
        for (float &e : x)
            e += offset;
        *host = x;
        return net.data(GGML_TYPE_F32, {n}, x);
    };
    // Scaling by 1 / sqrt(din) keeps the size of the outputs roughly independent of the input
    // width; din = 8 gives about 0.35.
    auto mat = [&](std::vector<float> *host, int din, int dout) {
        return net.rand(rng, wt, {din, dout}, 1.0f / std::sqrt(static_cast<float>(din)), host);
    };
    v.norm_attn_w = vec(&h.naw, h.d_in, 0.3f, 1.0f);
    v.norm_attn_b = vec(&h.nab, h.d_in, 0.2f, 0.0f);
    // One matrix produces queries, keys and values side by side: 3 * 8 = 24 outputs, which
    // ref_sanm_attention cuts apart in that order.
    v.qkv_w = mat(&h.qkvw, h.d_in, 3 * h.d);
    v.qkv_b = vec(&h.qkvb, 3 * h.d, 0.2f, 0.0f);
    v.out_w = mat(&h.ow, h.d, h.d);
    v.out_b = vec(&h.ob, h.d, 0.2f, 0.0f);
    v.fsmn_w = net.rand(rng, GGML_TYPE_F32, {h.kernel, 1, h.d}, 0.5f, &h.fw);
    v.norm_ffn_w = vec(&h.nfw, h.d, 0.3f, 1.0f);
    v.norm_ffn_b = vec(&h.nfb, h.d, 0.2f, 0.0f);
    v.fc1_w = mat(&h.f1w, h.d, h.ff);
    v.fc1_b = vec(&h.f1b, h.ff, 0.2f, 0.0f);
    v.fc2_w = mat(&h.f2w, h.ff, h.d);
    v.fc2_b = vec(&h.f2b, h.d, 0.2f, 0.0f);
    return v;
}

// A depthwise convolution over time added to its own input, hence the start from a copy of v. The
// mask applies to source frames only: a masked frame keeps its own value and still receives from
// its neighbours. An empty mask means no masking.
Mat ref_fsmn(const HostSanm &w, const Mat &v, const std::vector<float> &mask) {
    const int t = static_cast<int>(v.size()), p = (w.kernel - 1) / 2;
    Mat out = v;
    for (int i = 0; i < t; ++i)
        for (int c = 0; c < w.d; ++c)
            for (int j = 0; j < w.kernel; ++j) {
                // Centres the kernel on frame i, with zeros beyond either end. For kernel 5, p is
                // 2, so at frame 0 taps 0 and 1 point at frames -2 and -1 and are skipped, and tap
                // 2 is the frame itself.
                const int src = i + j - p;
                if (src < 0 || src >= t) continue;
                const double m = mask.empty() ? 1.0 : mask[static_cast<size_t>(src)];
                // Reads from v, not out, so frames already updated do not feed into later ones.
                out[i][c] += w.fw[static_cast<size_t>(c * w.kernel + j)] * v[src][c] * m;
            }
    return out;
}

// Attention for a single sequence. key_mask is added to the scores (0 or -inf), while frame_mask
// multiplies the FSMN sources (1 or 0); either may be empty.
Mat ref_sanm_attention(const HostSanm &w, const Mat &x, const std::vector<float> &key_mask,
                       const std::vector<float> &frame_mask) {
    const int d = w.d, dh = d / w.heads, t = static_cast<int>(x.size());
    const Mat qkv = ref_linear(x, w.qkvw, &w.qkvb, static_cast<size_t>(3 * d));
    Mat q = zeros(t, d), k = zeros(t, d), v = zeros(t, d);
    for (int i = 0; i < t; ++i)
        for (int c = 0; c < d; ++c) {
            q[i][c] = qkv[i][c];
            k[i][c] = qkv[i][d + c];
            v[i][c] = qkv[i][2 * d + c];
        }
    const Mat memory = ref_fsmn(w, v, frame_mask);
    Mat att = zeros(t, d);
    const double s = 1.0 / std::sqrt(static_cast<double>(dh));
    for (int h = 0; h < w.heads; ++h)
        for (int i = 0; i < t; ++i) {
            std::vector<double> row(t);
            for (int j = 0; j < t; ++j) {
                double a = 0;
                for (int e = 0; e < dh; ++e)
                    a += q[i][h * dh + e] * k[j][h * dh + e];
                // The mask is inside the scaling, which changes nothing for its two values: 0
                // stays 0, and -inf times a positive scale stays -inf.
                row[j] = s * (a + (key_mask.empty() ? 0.0 : key_mask[static_cast<size_t>(j)]));
            }
            // A key at -inf ends up with weight 0. At least one key per row has to stay open, or
            // there would be nothing to normalise by.
            softmax_row(row);
            for (int e = 0; e < dh; ++e)
                for (int j = 0; j < t; ++j)
                    att[i][h * dh + e] += row[j] * v[j][h * dh + e];
        }
    // The memory is taken from the raw values of all heads and joins after the output projection,
    // so w.ow does not act on it.
    return add(ref_linear(att, w.ow, &w.ob, static_cast<size_t>(d)), memory);
}

// Two linear layers with a ReLU between them. The layer norm before and the residual after are
// left to the caller.
Mat ref_ffn(const HostSanm &w, const Mat &x) {
    Mat h = ref_linear(x, w.f1w, &w.f1b, static_cast<size_t>(w.ff));
    for (auto &r : h)
        for (double &e : r)
            e = e > 0 ? e : 0;
    return ref_linear(h, w.f2w, &w.f2b, static_cast<size_t>(w.d));
}

struct SanmCase {
    const char *name;
    bool projection = false;
    int batch = 1, frames = 6;
    bool masks = false, flash = false;
    ggml_type wtype = GGML_TYPE_F32;
    double tol = 1e-5;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const SanmCase &c, std::ostream *os) { *os << c.name; }

class SanmBlock : public testing::TestWithParam<SanmCase> {};

TEST_P(SanmBlock, MatchesReference) {
    const SanmCase c = GetParam();
    Net net;
    Rng rng(77);
    HostSanm w;
    // Must come before make_sanm, which sizes the first norm and the qkv matrix from d_in. With 6
    // inputs and 8 outputs, no residual can be taken around the attention.
    if (c.projection) w.d_in = 6;
    const sn::SanmBlockView view = make_sanm(net, rng, w, c.wtype);
    const int t = c.frames, b = c.batch;
    std::vector<float> xh;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {w.d_in, t, b}, 1.0f, &xh);
    sn::SanmBlockParams p;
    p.n_heads = w.heads;
    p.d_model = w.d;
    p.fsmn_kernel = w.kernel;
    p.flash = c.flash;
    std::vector<float> keym, framem;
    if (c.masks) {
        // The last batch entry is two frames shorter.
        keym.assign(static_cast<size_t>(t * b), 0.0f);
        framem.assign(static_cast<size_t>(t * b), 1.0f);
        // With t = 6 and b = 2 this closes entries 10 and 11, the last two frames of the second
        // sequence. The first sequence stays fully open.
        for (int j = t - 2; j < t; ++j) {
            keym[static_cast<size_t>((b - 1) * t + j)] = -INFINITY;
            framem[static_cast<size_t>((b - 1) * t + j)] = 0.0f;
        }
        // The dimensions of size 1 let one value per key serve every head and query, and one value
        // per frame serve every channel.
        p.attn_pad_mask = net.data(GGML_TYPE_F32, {t, 1, 1, b}, keym);
        p.conv_pad_mask = net.data(GGML_TYPE_F32, {1, t, b}, framem);
    }
    ggml_tensor *out = c.projection ? sn::sanm_block_projection(net.ctx(), x, view, p)
                                    : sn::sanm_block_residual(net.ctx(), x, view, p);
    ASSERT_EQ(out->ne[0], w.d);
    const std::vector<float> got = net.compute({out});

    std::vector<double> want;
    // The reference handles one sequence at a time, so the batch and its masks are cut into slices
    // of t entries. Padded frames are compared too: masking removes them as keys and as FSMN
    // sources, but they still produce an output.
    for (int bb = 0; bb < b; ++bb) {
        const Mat xb = frames_of(xh, static_cast<size_t>(w.d_in), static_cast<size_t>(t), static_cast<size_t>(bb));
        std::vector<float> km, fm;
        if (c.masks) {
            km.assign(keym.begin() + bb * t, keym.begin() + (bb + 1) * t);
            fm.assign(framem.begin() + bb * t, framem.begin() + (bb + 1) * t);
        }
        const Mat a = ref_sanm_attention(w, ref_layer_norm(xb, &w.naw, &w.nab, 1e-12), km, fm);
        // Only the residual around the attention depends on the block kind; the one around the
        // feed-forward part is in both.
        const Mat y = c.projection ? a : add(xb, a);
        append_frames(want, add(y, ref_ffn(w, ref_layer_norm(y, &w.nfw, &w.nfb, 1e-12))));
    }
    EXPECT_LT(max_rel_diff(got, want), c.tol);
}

// Only the pointer is stored, so the name has to outlive the case, as a string literal does.
SanmCase sc(const char *name) {
    SanmCase c;
    c.name = name;
    return c;
}

std::vector<SanmCase> sanm_cases() {
    std::vector<SanmCase> v;
    v.push_back(sc("residual"));
    {
        SanmCase c = sc("residual_flash");
        c.flash = true;
        c.tol = 5e-4;
        v.push_back(c);
    }
    {
        SanmCase c = sc("projection");
        c.projection = true;
        v.push_back(c);
    }
    {
        SanmCase c = sc("batch_masks");
        c.batch = 2;
        c.masks = true;
        v.push_back(c);
    }
    // With a padding mask the soft-max route runs even when flash is asked for.
    {
        SanmCase c = sc("batch_masks_flash_requested");
        c.batch = 2;
        // tol stays at the default 1e-5 instead of the 5e-4 allowed to the flash case, in keeping
        // with the soft-max route.
        c.masks = true;
        c.flash = true;
        v.push_back(c);
    }
    {
        SanmCase c = sc("projection_batch_f16");
        c.projection = true;
        c.batch = 2;
        c.wtype = GGML_TYPE_F16;
        c.tol = 5e-4;
        v.push_back(c);
    }
    return v;
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Blocks, SanmBlock, testing::ValuesIn(sanm_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// One utterance alone and two copies of it in a batch take different convolution routes and agree.
TEST(FsmnBranch, BatchRoutesAgree) {
    Net net;
    Rng rng(12);
    HostSanm w;
    std::vector<float> kh, vh;
    ggml_tensor *k = net.rand(rng, GGML_TYPE_F32, {w.kernel, 1, w.d}, 0.5f, &kh);
    // ref_fsmn needs only the kernel values and the default sizes, so the other weights stay
    // empty.
    w.fw = kh;
    const int t = 7;
    vh = rng.vec(static_cast<size_t>(w.d * t), 1.0f);
    std::vector<float> two = vh;
    two.insert(two.end(), vh.begin(), vh.end());
    std::vector<float> mask(static_cast<size_t>(t), 1.0f);
    // The closed frame lies inside the sequence, not at its end. With 5 taps, frames 3 to 6 lose
    // its contribution, and frame 5 still keeps its own value.
    mask[5] = 0.0f;
    std::vector<float> mask2 = mask;
    mask2.insert(mask2.end(), mask.begin(), mask.end());
    ggml_tensor *v1 = net.data(GGML_TYPE_F32, {w.d, t, 1}, vh);
    ggml_tensor *v2 = net.data(GGML_TYPE_F32, {w.d, t, 2}, two);
    ggml_tensor *m1 = net.data(GGML_TYPE_F32, {1, t, 1}, mask);
    ggml_tensor *m2 = net.data(GGML_TYPE_F32, {1, t, 2}, mask2);
    ggml_tensor *o1 = sn::fsmn_branch(net.ctx(), v1, k, w.kernel, m1);
    ggml_tensor *o2 = sn::fsmn_branch(net.ctx(), v2, k, w.kernel, m2);
    net.compute({o1, o2});
    const Mat ref = ref_fsmn(w, frames_of(vh, static_cast<size_t>(w.d), t, 0), mask);
    std::vector<double> want;
    append_frames(want, ref);
    const std::vector<float> a = Net::read(o1), b = Net::read(o2);
    EXPECT_LT(max_rel_diff(a, want), 1e-5);
    // want now holds the reference twice, matching the batch of two. The single-utterance check
    // has to come before this.
    append_frames(want, ref);
    EXPECT_LT(max_rel_diff(b, want), 1e-5);
}

TEST(SinusoidalTable, ValuesAndDegenerateSizes) {
    std::vector<float> pe;
    sn::build_sinusoidal_pe(pe, 8, 1);
    // Width 8 gives four frequencies, 10000^(-i/3) for i = 0 to 3. At position 1 the angles are
    // the frequencies themselves; sines fill the first half of the row and cosines the second.
    const double inv[] = {1.0, std::pow(10000.0, -1.0 / 3), std::pow(10000.0, -2.0 / 3), 1e-4};
    ASSERT_EQ(pe.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(pe[static_cast<size_t>(i)], static_cast<float>(std::sin(inv[i])));
        EXPECT_FLOAT_EQ(pe[static_cast<size_t>(4 + i)], static_cast<float>(std::cos(inv[i])));
    }
    // A literal angle, so that this check does not rest on the pow expression above.
    EXPECT_NEAR(pe[1], std::sin(0.046416), 1e-6);

    sn::build_sinusoidal_pe(pe, 6, 3); // positions count from 1: row 2 is position 3
    ASSERT_EQ(pe.size(), 18u);
    // Row 2 starts at 2 * 6 = 12, and its cosines start half a width later, at 15. The first
    // frequency is 1, so the angle is the position, 3.
    EXPECT_FLOAT_EQ(pe[12], static_cast<float>(std::sin(3.0)));
    EXPECT_FLOAT_EQ(pe[15], static_cast<float>(std::cos(3.0)));

    sn::build_sinusoidal_pe(pe, 9, 2); // odd width: the last element of each row stays 0
    ASSERT_EQ(pe.size(), 18u);
    EXPECT_EQ(pe[8], 0.0f);
    EXPECT_EQ(pe[17], 0.0f);
    EXPECT_FLOAT_EQ(pe[9], static_cast<float>(std::sin(2.0)));

    // Width 3 has room for a single sine and cosine pair, where the 1/3 spacing used above would
    // become a division by zero. The table keeps its full size, 3 * 4 = 12, but is all zeros.
    sn::build_sinusoidal_pe(pe, 3, 4);
    EXPECT_EQ(pe, std::vector<float>(12, 0.0f));
    // pe still holds 12 values from the call before, so this also shows that zero positions clear
    // the vector.
    sn::build_sinusoidal_pe(pe, 8, 0);
    EXPECT_TRUE(pe.empty());
}

} // namespace
