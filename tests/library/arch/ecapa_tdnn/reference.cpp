/*
 * Computes the whole network with plain loops in double precision, so that the ggml graph can be
 * compared with it stage by stage. The log-mel passes through the first convolution, three
 * residual Res2 blocks with channel gating, a layer joining the block outputs, attentive pooling
 * over time, and the classifier. Each stage stores its result under the graph's name as soon as it
 * is final, so where a store stands decides what is compared. Weights are fetched by tensor name
 * through a callback.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ecapa_test {
namespace {

// Activations: frames rows of `c` channels.
struct Act {
    // Channels of one frame are adjacent, which is already the [channels, frames] layout the
    // results need, so v is handed out without reordering.
    int frames = 0, c = 0;
    std::vector<double> v;
    Act(int t, int ch) : frames(t), c(ch), v(static_cast<size_t>(t) * static_cast<size_t>(ch), 0.0) {}
    double &at(int t, int ch) { return v[static_cast<size_t>(t) * c + ch]; }
    double at(int t, int ch) const { return v[static_cast<size_t>(t) * c + ch]; }
};

// Mirrors without repeating the edge frame: with 5 frames, -1 becomes 1 and 5 becomes 3. It folds
// only once, so the clip must have more frames than the largest padding; a padding of 4 needs at
// least 5.
int reflect(int s, int frames) {
    if (s < 0) return -s;
    if (s >= frames) return 2 * frames - 2 - s;
    return s;
}

// A convolution over reflected frames, kernel [in, out, k] (in fastest), then bias, ReLU, scale, shift.
Act tdnn(const Act &x, const std::vector<float> &kernel, int out, int k, int d, const std::vector<float> &bias,
         const std::vector<float> &scale, const std::vector<float> &shift) {
    Act y(x.frames, out);
    // For odd k this centres the kernel and keeps the frame count. With k = 3 and d = 4 the
    // padding is 4, and frame t reads t - 4, t and t + 4.
    const int pad = d * (k - 1) / 2;
    for (int t = 0; t < x.frames; ++t)
        for (int o = 0; o < out; ++o) {
            double s = bias[o];
            for (int j = 0; j < k; ++j) {
                const int src = reflect(t - pad + j * d, x.frames);
                for (int i = 0; i < x.c; ++i)
                    s += static_cast<double>(kernel[(static_cast<size_t>(j) * out + o) * x.c + i]) * x.at(src, i);
            }
            // The scale and shift come after the ReLU, so outputs can be negative. Swapping the
            // two steps would give a different network.
            y.at(t, o) = std::max(s, 0.0) * scale[o] + shift[o];
        }
    return y;
}

// The weight holds `out` rows of x.size() values, so x must have exactly the matrix's input width.
// Biases are left to the caller.
std::vector<double> matvec(const std::vector<float> &w, const std::vector<double> &x, int out) {
    std::vector<double> y(static_cast<size_t>(out), 0.0);
    const size_t in = x.size();
    for (int o = 0; o < out; ++o)
        for (size_t i = 0; i < in; ++i)
            y[o] += static_cast<double>(w[o * in + i]) * x[i];
    return y;
}

double leaky(double x, double slope) { return x > 0 ? x : slope * x; }

} // namespace

std::map<std::string, std::vector<double>> host_network(const velora_test::EcapaProfile &p, const WeightValues &w,
                                                        const std::vector<float> &mel_frames, int frames) {
    std::map<std::string, std::vector<double>> out;
    const int c = p.channels, br = c / 8, c_mfa = 3 * c, att = static_cast<int>(p.attention_channels);
    const int mels = static_cast<int>(p.num_mels);
    Act mel(frames, mels);
    // Widened to double once here; all later arithmetic stays in double.
    for (size_t i = 0; i < mel.v.size(); ++i)
        mel.v[i] = mel_frames[i];
    Act x = tdnn(mel, w("blk.0.conv.weight"), c, p.kernel_sizes[0], p.dilations[0], w("blk.0.conv.bias"),
                 w("blk.0.bn.scale"), w("blk.0.bn.shift"));
    out["enc.blk.0.out"] = x.v;
    std::vector<Act> blocks;
    for (int b = 1; b <= 3; ++b) {
        const std::string pre = "blk." + std::to_string(b) + ".";
        // A Res2 branch keeps its width and names its kernel "<branch>.conv"; a 1x1 layer is c wide.
        auto layer = [&](const Act &in, const std::string &name, int k, int d) {
            // rfind from position 0 is a prefix test. The distinction matters for names: a branch
            // has "res2.0.conv.weight" but "res2.0.bn.scale", without the ".conv".
            const bool branch = name.rfind("res2.", 0) == 0;
            const std::string conv = pre + name + (branch ? ".conv" : "");
            return tdnn(in, w(conv + ".weight"), branch ? br : c, k, d, w(conv + ".bias"), w(pre + name + ".bn.scale"),
                        w(pre + name + ".bn.shift"));
        };
        const Act t = layer(x, "tdnn1", 1, 1);
        // Starting from a copy lets the first eighth of the channels pass through unchanged; the
        // loop overwrites the other seven groups.
        Act r = t;
        Act prev(frames, br);
        // Group i goes through branch i - 1, and from group 2 on the previous branch's output is
        // added first, so the order is fixed. With c = 32, group 3 is channels 12 to 15 and uses
        // res2.2.
        for (int i = 1; i < 8; ++i) {
            Act in(frames, br);
            for (int f = 0; f < frames; ++f)
                for (int ch = 0; ch < br; ++ch)
                    in.at(f, ch) = t.at(f, i * br + ch) + (i >= 2 ? prev.at(f, ch) : 0.0);
            const std::string branch = "res2." + std::to_string(i - 1);
            prev = layer(in, branch, p.kernel_sizes[static_cast<size_t>(b)], p.dilations[static_cast<size_t>(b)]);
            for (int f = 0; f < frames; ++f)
                for (int ch = 0; ch < br; ++ch)
                    r.at(f, i * br + ch) = prev.at(f, ch);
        }
        Act u = layer(r, "tdnn2", 1, 1);
        // Squeeze and excitation: the mean over time gives one sigmoid gate in (0, 1) per channel,
        // applied equally to every frame.
        std::vector<double> s(static_cast<size_t>(c), 0.0);
        for (int f = 0; f < frames; ++f)
            for (int ch = 0; ch < c; ++ch)
                s[ch] += u.at(f, ch) / frames;
        std::vector<double> h = matvec(w(pre + "se.c1.weight"), s, static_cast<int>(p.se_channels));
        for (size_t i = 0; i < h.size(); ++i)
            h[i] = std::max(h[i] + w(pre + "se.c1.bias")[i], 0.0);
        std::vector<double> gate = matvec(w(pre + "se.c2.weight"), h, c);
        for (int ch = 0; ch < c; ++ch)
            gate[ch] = 1.0 / (1.0 + std::exp(-(gate[ch] + w(pre + "se.c2.bias")[ch])));
        for (int f = 0; f < frames; ++f)
            for (int ch = 0; ch < c; ++ch)
                u.at(f, ch) *= gate[ch];
        // Stored before the residual is added, since se.out means the gated branch alone.
        if (b == 1) {
            out["enc.blk.1.tdnn1.out"] = t.v;
            out["enc.blk.1.res2.out"] = r.v;
            out["enc.blk.1.se.out"] = u.v;
        }
        // x is still the block's input here; it is replaced only after the sum is stored.
        for (size_t i = 0; i < u.v.size(); ++i)
            u.v[i] += x.v[i];
        out["enc.blk." + std::to_string(b) + ".out"] = u.v;
        blocks.push_back(u);
        x = u;
    }

    // MFA over the three block outputs: one 1x1 layer on their concatenation.
    Act cat(frames, 3 * c);
    for (int f = 0; f < frames; ++f)
        for (int b = 0; b < 3; ++b)
            for (int ch = 0; ch < c; ++ch)
                cat.at(f, b * c + ch) = blocks[static_cast<size_t>(b)].at(f, ch);
    // Joins the three stored matrices into one whose rows are 3c long. With c = 32, entry (o = 1,
    // b = 2, i = 5) lands at 96 + 64 + 5 = 165 and comes from mfa.w3 at 32 + 5 = 37.
    std::vector<float> mfa_w(static_cast<size_t>(c_mfa) * 3 * c);
    for (int o = 0; o < c_mfa; ++o)
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < c; ++i)
                mfa_w[static_cast<size_t>(o) * 3 * c + b * c + i] =
                    w("mfa.w" + std::to_string(b + 1) + ".weight")[static_cast<size_t>(o) * c + i];
    const Act m = tdnn(cat, mfa_w, c_mfa, 1, 1, w("mfa.bias"), w("mfa.bn.scale"), w("mfa.bn.shift"));
    out["enc.mfa.out"] = m.v;

    // Attentive statistics pooling with global context.
    const double eps = p.asp_eps;
    std::vector<double> mu(static_cast<size_t>(c_mfa), 0.0), sd(static_cast<size_t>(c_mfa), 0.0);
    for (int ch = 0; ch < c_mfa; ++ch) {
        for (int f = 0; f < frames; ++f)
            mu[ch] += m.at(f, ch) / frames;
        for (int f = 0; f < frames; ++f)
            sd[ch] += (m.at(f, ch) - mu[ch]) * (m.at(f, ch) - mu[ch]) / frames;
        // The floor applies to the variance, before the root, so a constant channel gives
        // sqrt(eps) and not 0.
        sd[ch] = std::sqrt(std::max(sd[ch], eps));
    }
    // These two terms are the same for every frame, so they are computed once. Adding them to the
    // per-frame term equals one layer over the frame, mean and deviation concatenated.
    const std::vector<double> gm = matvec(w("asp.tdnn.mean.weight"), mu, att);
    const std::vector<double> gs = matvec(w("asp.tdnn.std.weight"), sd, att);
    Act logits(frames, c_mfa);
    for (int f = 0; f < frames; ++f) {
        const std::vector<double> row(m.v.begin() + static_cast<long>(f) * c_mfa,
                                      m.v.begin() + static_cast<long>(f + 1) * c_mfa);
        std::vector<double> a = matvec(w("asp.tdnn.x.weight"), row, att);
        for (int i = 0; i < att; ++i)
            a[i] = std::tanh(std::max(a[i] + gm[i] + gs[i] + w("asp.tdnn.bias")[i], 0.0) * w("asp.tdnn.bn.scale")[i] +
                             w("asp.tdnn.bn.shift")[i]);
        const std::vector<double> l = matvec(w("asp.attn.weight"), a, c_mfa);
        for (int ch = 0; ch < c_mfa; ++ch)
            logits.at(f, ch) = l[ch] + w("asp.attn.bias")[ch];
    }
    out["enc.asp.attn_logits"] = logits.v;
    std::vector<double> pooled(static_cast<size_t>(2 * c_mfa));
    for (int ch = 0; ch < c_mfa; ++ch) {
        // The softmax runs over frames, separately for each channel. Subtracting the largest logit
        // keeps exp from overflowing and z at 1 or more: logits 1000 and 998 give weights of about
        // 0.88 and 0.12.
        double top = -std::numeric_limits<double>::infinity(), z = 0.0, mean = 0.0, var = 0.0;
        for (int f = 0; f < frames; ++f)
            top = std::max(top, logits.at(f, ch));
        for (int f = 0; f < frames; ++f)
            z += std::exp(logits.at(f, ch) - top);
        for (int f = 0; f < frames; ++f)
            mean += std::exp(logits.at(f, ch) - top) / z * m.at(f, ch);
        // A separate pass, because the weighted variance needs the finished weighted mean.
        for (int f = 0; f < frames; ++f)
            var += std::exp(logits.at(f, ch) - top) / z * (m.at(f, ch) - mean) * (m.at(f, ch) - mean);
        // All means come first and then all deviations, the order in which fc.weight's columns are
        // read.
        pooled[ch] = mean;
        pooled[c_mfa + ch] = std::sqrt(std::max(var, eps));
    }
    out["enc.asp.out"] = pooled;

    std::vector<double> e = matvec(w("fc.weight"), pooled, static_cast<int>(p.embedding_dim));
    for (size_t i = 0; i < e.size(); ++i)
        e[i] += w("fc.bias")[i];
    // The embedding is stored before the leaky ReLU, which belongs to the classifier.
    out["enc.emb"] = e;
    const double slope = p.leaky_slope;
    std::vector<double> h(e);
    for (double &v : h)
        v = leaky(v, slope);
    h = matvec(w("cls.l1.weight"), h, static_cast<int>(p.classifier_hidden));
    for (size_t i = 0; i < h.size(); ++i)
        h[i] = leaky(h[i] + w("cls.l1.bias")[i], slope);
    out["cls.hidden"] = h;
    std::vector<double> s = matvec(w("cls.out.weight"), h, static_cast<int>(p.codes.size()));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] += w("cls.out.bias")[i];
    // Raw scores, with no softmax applied.
    out["cls.logits_raw"] = s;
    return out;
}

double scaled_error(const std::vector<float> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double e = std::fabs(static_cast<double>(a[i]) - b[i]) / (1.0 + std::fabs(b[i]));
        // Written as a negated <= so that a NaN, which fails every comparison, enters the branch
        // and yields infinity instead of being skipped. A finite case: a = 1.5 against b = 1
        // scores 0.5 / 2 = 0.25.
        if (!(e <= worst)) worst = std::isfinite(e) ? e : std::numeric_limits<double>::infinity();
    }
    return worst;
}

} // namespace ecapa_test
