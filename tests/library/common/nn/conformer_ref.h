// Random conformer block weights with host copies, and a plain-C++ reference of the block.
#pragma once

#include <vector>

#include "common/nn/conformer.h"
#include "net_harness.h"

namespace nettest {

// Host copies that the reference reads. Matrices are flat with the input index running fastest,
// and an empty vector means that the weight is absent. The width must be divisible by the number
// of heads, and an odd kernel keeps the frame count under equal padding.
struct HostBlock {
    int d = 8, heads = 2, ff = 16, kernel = 3;
    std::vector<float> n1w, n1b, f1w1, f1b1, f1w2, f1b2;
    std::vector<float> naw, nab, qw, qb, kw, kb, vw, vb, ow, ob, pw, pu, pv;
    std::vector<float> ncw, ncb, p1w, p1b, dww, dwb, p2w, p2b, bns, bnh, clw, clb;
    std::vector<float> n2w, n2b, f2w1, f2b1, f2w2, f2b2, now, nob;
};

// The view holds pointers to tensors that live in the Net passed to make_block_weights, so it
// can't be used after that Net is gone. The host vectors are owned here.
struct BlockWeights {
    velora::conformer::BlockView view;
    HostBlock host;
};

// Weights of type `wt` for the matrices (norms, biases and small vectors stay F32). pw_2d stores the
// pointwise weights 2-D.
inline BlockWeights make_block_weights(Net &net, Rng &rng, ggml_type wt, bool pw_2d, bool biases) {
    BlockWeights b;
    HostBlock &h = b.host;
    velora::conformer::BlockView &v = b.view;
    const int d = h.d, ff = h.ff, k = h.kernel, dh = d / h.heads;
    // The offset is added before the values go to both the tensor and the host copy, so the two
    // agree. Norm scales pass 1 to shift their values away from zero.
    auto vec = [&](std::vector<float> *host, int n, float scale, float offset = 0.0f) {
        std::vector<float> x = rng.vec(static_cast<size_t>(n), scale);
        for (float &e : x)
            e += offset;
        ggml_tensor *t = net.data(GGML_TYPE_F32, {n}, x);
        *host = x;
        return t;
    };
    // Without biases the tensor is null and the host vector stays empty, which opt() turns into a
    // null pointer for the reference. Nothing is drawn either, so the weights that follow differ
    // from those of a run with biases.
    auto bias = [&](std::vector<float> *host, int n) { return biases ? vec(host, n, 0.2f) : nullptr; };
    // The scale falls with the input width, 0.25 for 16 inputs, so that sums over more inputs
    // don't grow with it.
    auto mat = [&](std::vector<float> *host, int din, int dout) {
        return net.rand(rng, wt, {din, dout}, 1.0f / std::sqrt(static_cast<float>(din)), host);
    };
    v.norm_ff1_w = vec(&h.n1w, d, 0.3f, 1.0f);
    v.norm_ff1_b = bias(&h.n1b, d);
    v.ff1_linear1_w = mat(&h.f1w1, d, ff);
    v.ff1_linear1_b = bias(&h.f1b1, ff);
    v.ff1_linear2_w = mat(&h.f1w2, ff, d);
    v.ff1_linear2_b = bias(&h.f1b2, d);
    v.norm_attn_w = vec(&h.naw, d, 0.3f, 1.0f);
    v.norm_attn_b = bias(&h.nab, d);
    v.linear_q_w = mat(&h.qw, d, d);
    v.linear_q_b = bias(&h.qb, d);
    v.linear_k_w = mat(&h.kw, d, d);
    v.linear_k_b = bias(&h.kb, d);
    v.linear_v_w = mat(&h.vw, d, d);
    v.linear_v_b = bias(&h.vb, d);
    v.linear_out_w = mat(&h.ow, d, d);
    v.linear_out_b = bias(&h.ob, d);
    // The positional projection has no bias in either form; ref_rel_attention passes null for it.
    v.linear_pos_w = mat(&h.pw, d, d);
    // With the head as the second dimension, element e of head h lies at h * dh + e, the same
    // index the reference uses for the projected channels.
    v.pos_bias_u = net.rand(rng, GGML_TYPE_F32, {dh, h.heads}, 0.3f, &h.pu);
    v.pos_bias_v = net.rand(rng, GGML_TYPE_F32, {dh, h.heads}, 0.3f, &h.pv);
    v.norm_conv_w = vec(&h.ncw, d, 0.3f, 1.0f);
    v.norm_conv_b = bias(&h.ncb, d);
    if (pw_2d) {
        v.pointwise1_w = mat(&h.p1w, d, 2 * d);
        v.pointwise2_w = mat(&h.p2w, d, d);
    } else {
        // A leading kernel width of 1 leaves the element order as in the 2-D form, so the
        // reference reads both as one matrix.
        v.pointwise1_w = net.rand(rng, wt, {1, d, 2 * d}, 1.0f / std::sqrt(static_cast<float>(d)), &h.p1w);
        v.pointwise2_w = net.rand(rng, wt, {1, d, d}, 1.0f / std::sqrt(static_cast<float>(d)), &h.p2w);
    }
    v.pointwise1_b = bias(&h.p1b, 2 * d);
    v.pointwise2_b = bias(&h.p2b, d);
    // Weight j of channel c lies at c * k + j, as ref_conv_module reads it.
    v.depthwise_w = net.rand(rng, wt, {k, 1, d}, 0.5f, &h.dww);
    v.depthwise_b = bias(&h.dwb, d);
    // Weights for both normalisations are filled in every time, and conv_norm_type selects between
    // them. The shift doesn't go through bias(), so it is present even when biases are off.
    v.bn_scale = vec(&h.bns, d, 0.3f, 1.0f);
    v.bn_shift = vec(&h.bnh, d, 0.2f);
    v.conv_ln_w = vec(&h.clw, d, 0.3f, 1.0f);
    v.conv_ln_b = bias(&h.clb, d);
    v.norm_ff2_w = vec(&h.n2w, d, 0.3f, 1.0f);
    v.norm_ff2_b = bias(&h.n2b, d);
    v.ff2_linear1_w = mat(&h.f2w1, d, ff);
    v.ff2_linear1_b = bias(&h.f2b1, ff);
    v.ff2_linear2_w = mat(&h.f2w2, ff, d);
    v.ff2_linear2_b = bias(&h.f2b2, d);
    v.norm_out_w = vec(&h.now, d, 0.3f, 1.0f);
    v.norm_out_b = bias(&h.nob, d);
    return b;
}

inline const std::vector<float> *opt(const std::vector<float> &v) { return v.empty() ? nullptr : &v; }

inline Mat ref_macaron(const Mat &x, const std::vector<float> &nw, const std::vector<float> &nb,
                       const std::vector<float> &w1, const std::vector<float> &b1, const std::vector<float> &w2,
                       const std::vector<float> &b2, int ff, int d) {
    // The norm comes before the first linear layer, and the residual adds the input as it was
    // before that norm.
    Mat h = ref_linear(ref_layer_norm(x, &nw, opt(nb), 1e-5), w1, opt(b1), static_cast<size_t>(ff));
    for (auto &r : h)
        for (double &e : r)
            e = silu(e);
    // The feed-forward output counts half: x + 0.5 * f(x).
    return add(x, ref_linear(h, w2, opt(b2), static_cast<size_t>(d)), 0.5);
}

// How scores are masked and where the positional term is read.
struct RefAttnSpec {
    int left = -1, right = -1; // limited context when both >= 0 (table of left + right + 1 entries)
    // Additive mask per (head, query, key), or empty.
    std::function<double(int, int, int)> mask;
};

// Relative-position attention of one sequence. Q from hq, K and V given projected. pos: [P][d] raw
// positional embedding (projected here). Column for query i, key j: T_q - 1 - i + j.
inline Mat ref_rel_attention(const HostBlock &w, const Mat &hq, const Mat &k, const Mat &v, const Mat &pos,
                             const RefAttnSpec &spec) {
    const int d = w.d, nh = w.heads, dh = d / nh;
    const int tq = static_cast<int>(hq.size()), tkv = static_cast<int>(k.size());
    const Mat q = ref_linear(hq, w.qw, opt(w.qb), d);
    const Mat pp = ref_linear(pos, w.pw, nullptr, d);
    // Scores are scaled by the width of one head, not of the model: 4 channels give a factor of
    // 0.5.
    const double s = 1.0 / std::sqrt(static_cast<double>(dh));
    const bool limited = spec.left >= 0 && spec.right >= 0;
    Mat out = zeros(tq, d);
    for (int h = 0; h < nh; ++h)
        for (int i = 0; i < tq; ++i) {
            std::vector<double> row(tkv);
            for (int j = 0; j < tkv; ++j) {
                double ac = 0, bd = 0;
                // Columns grow with j - i. For five queries and keys, query 4 with key 0 reads
                // column 0 and query 0 with key 4 reads column 8, the last of the table.
                int col = tq - 1 - i + j;
                bool masked = false;
                // The limited table starts at offset -left, so that offset reads entry 0. Offsets
                // outside the limits have no entry, which is why a masked pair must skip the
                // positional sum below.
                if (limited) {
                    const int off = j - i;
                    if (off < -spec.left || off > spec.right) masked = true;
                    col = off + spec.left;
                }
                for (int e = 0; e < dh; ++e) {
                    const int c = h * dh + e;
                    // The content term takes bias u and the positional term takes bias v; swapping
                    // them changes the scores.
                    ac += (q[i][c] + w.pu[c]) * k[j][c];
                    if (!masked) bd += (q[i][c] + w.pv[c]) * pp[col][c];
                }
                double sc = ac + bd;
                if (masked) sc = -INFINITY;
                if (spec.mask) sc += spec.mask(h, i, j);
                // Scaling after the mask is harmless because minus infinity stays minus infinity
                // under a positive factor.
                row[j] = s * sc;
            }
            softmax_row(row);
            for (int e = 0; e < dh; ++e) {
                double acc = 0;
                for (int j = 0; j < tkv; ++j)
                    acc += row[j] * v[j][h * dh + e];
                out[i][h * dh + e] = acc;
            }
        }
    return ref_linear(out, w.ow, opt(w.ob), d);
}

// If either pad is negative, both become (kernel - 1) / 2. Pads given by the caller must add up to
// at least kernel - 1, and a cache needs at least pad_left rows.
struct RefConvSpec {
    int pad_left = -1, pad_right = -1;
    bool layer_norm = false;
    const Mat *cache = nullptr;             // [pad_left][d] GLU frames in front instead of zeros
    std::vector<double> *glu_out = nullptr; // receives the GLU frames (after the time mask), time-major
    std::vector<double> time_mask;          // per frame, or empty
};

// Convolution module on normalised frames [T][d].
inline Mat ref_conv_module(const HostBlock &w, const Mat &x, const RefConvSpec &spec) {
    const int d = w.d, k = w.kernel, t = static_cast<int>(x.size());
    // The first d outputs are values and the next d are the gates that go through the sigmoid.
    const Mat h = ref_linear(x, w.p1w, opt(w.p1b), 2 * d);
    Mat g = zeros(t, d);
    for (int i = 0; i < t; ++i)
        for (int c = 0; c < d; ++c) {
            g[i][c] = h[i][c] * sigmoid(h[i][d + c]);
            // The mask has to act before the depthwise step. Later, padded frames would already
            // have leaked into their neighbours through the kernel.
            if (!spec.time_mask.empty()) g[i][c] *= spec.time_mask[i];
        }
    // Taken before padding, so the output has exactly T frames and none from the cache.
    if (spec.glu_out != nullptr) append_frames(*spec.glu_out, g);
    int pl = spec.pad_left, pr = spec.pad_right;
    if (pl < 0 || pr < 0) pl = pr = (k - 1) / 2;
    Mat padded;
    for (int i = 0; i < pl; ++i)
        padded.push_back(spec.cache != nullptr ? (*spec.cache)[i] : std::vector<double>(d, 0.0));
    for (auto &r : g)
        padded.push_back(r);
    for (int i = 0; i < pr; ++i)
        padded.push_back(std::vector<double>(d, 0.0));
    Mat y = zeros(t, d);
    for (int i = 0; i < t; ++i)
        for (int c = 0; c < d; ++c) {
            double s = w.dwb.empty() ? 0.0 : w.dwb[c];
            // The kernel isn't flipped: weight 0 meets the earliest frame. With a kernel of 3 and
            // one frame of padding, output i sums frames i - 1, i and i + 1.
            for (int j = 0; j < k; ++j)
                s += w.dww[c * k + j] * padded[i + j][c];
            y[i][c] = s;
        }
    if (spec.layer_norm) {
        y = ref_layer_norm(y, &w.clw, opt(w.clb), 1e-5);
    } else {
        // This route is a fixed scale and shift per channel, with no statistics taken from the
        // input.
        for (auto &r : y)
            for (int c = 0; c < d; ++c)
                r[c] = r[c] * w.bns[c] + w.bnh[c];
    }
    for (auto &r : y)
        for (double &e : r)
            e = silu(e);
    return ref_linear(y, w.p2w, opt(w.p2b), d);
}

} // namespace nettest
