/*
 * Computes the network's outputs for one audio frame per call, in plain loops over double values,
 * so that they can be compared with another implementation. step turns the samples into features,
 * joins them to the previous frame's, runs the trunk layers, then the speech head and last the
 * turn head. Sample context, convolution history, scan state, attention keys and values, the
 * position and the last speech probability carry over between calls. Frames must therefore arrive
 * in order, and a new stream needs a new object.
 */
#include "host_reference.h"

#include <algorithm>
#include <cmath>

namespace sava_test {
namespace {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }

} // namespace

// Uses the look-ahead logit, not the online one, so during the first lookahead frames it returns
// the forced value.
double FrameOut::speech() const { return sigmoid(speech_la_logit); }
// Covers the first horizon only, and needs a FrameOut filled by step because turn_logits starts
// out empty.
double FrameOut::turn() const { return sigmoid(turn_logits[0]); }

// The fixture and its profile are held by reference, so the fixture must outlive this object. All
// carried state starts at zero, as if silence came before the first frame.
HostReference::HostReference(const velora_test::SavaFixture &fx) : fx_(fx), p_(fx.profile()) {
    context_.assign(p_.n_fft - p_.hop_length, 0.0);
    prev_features_.assign(static_cast<size_t>(p_.feature_width()), 0.0);
    conv_hist_.resize(p_.layers.size());
    scan_state_.resize(p_.layers.size());
    // The two heads own one attention state each, and each trunk layer that is not "mamba" adds
    // one. Layers {"mamba", "attention"} give 3: index 0 for the trunk, 1 for the speech head and
    // 2 for the turn head.
    size_t groups = 2;
    for (size_t i = 0; i < p_.layers.size(); ++i) {
        if (p_.layers[i] != "mamba") {
            ++groups;
            continue;
        }
        // One entry short of the kernel, because mamba pushes the current frame before it
        // convolves.
        conv_hist_[i].assign(p_.mamba_kernel - 1, Vec(static_cast<size_t>(p_.conv_dim()), 0.0));
        scan_state_[i].assign(static_cast<size_t>(p_.inner()) * p_.mamba_state, 0.0);
    }
    attn_.resize(groups);
}

// Weights are read row by row, one row per output. The row length is taken from x, so x must have
// exactly the tensor's input width.
HostReference::Vec HostReference::matvec(const std::string &name, const Vec &x, size_t out) const {
    const std::vector<float> &m = w(name);
    Vec y(out, 0.0);
    for (size_t o = 0; o < out; ++o)
        for (size_t i = 0; i < x.size(); ++i)
            y[o] += static_cast<double>(m[o * x.size() + i]) * x[i];
    return y;
}

HostReference::Vec HostReference::rms_plain(const Vec &x) const {
    double ss = 0.0;
    for (double v : x)
        ss += v * v;
    // The epsilon sits inside the root, so an all-zero vector is scaled by 1000 and stays zero
    // instead of dividing by zero.
    const double scale = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps_);
    Vec y(x);
    for (double &v : y)
        v *= scale;
    return y;
}

HostReference::Vec HostReference::rms(const Vec &x, const std::string &weight) const {
    Vec y = rms_plain(x);
    const std::vector<float> &g = w(weight);
    for (size_t i = 0; i < y.size(); ++i)
        y[i] *= g[i];
    return y;
}

// Rotates element k together with element k + half, not with its neighbour: 8 values form the
// pairs (0,4) to (3,7). Keys are stored already rotated by their own frame's position, so a later
// query's dot product depends on the distance between the frames.
HostReference::Vec HostReference::rope(const Vec &h) const {
    const size_t half = h.size() / 2;
    const std::vector<float> &freqs = w("rope.freqs");
    Vec y(h.size());
    for (size_t k = 0; k < half; ++k) {
        const double a = static_cast<double>(position_) * freqs[k], c = std::cos(a), s = std::sin(a);
        y[k] = h[k] * c - h[k + half] * s;
        y[k + half] = h[k + half] * c + h[k] * s;
    }
    return y;
}

HostReference::Vec HostReference::attention(Attn &st, const std::string &p, const velora_test::SavaAttnProfile &a,
                                            const Vec &x) {
    // The joint projection holds all queries, then keys, then values. With 4 heads, 2 kv heads and
    // head_dim 8 it is 64 wide: queries at 0 to 31, keys at 32 to 47, values at 48 to 63.
    const size_t hd = a.head_dim, nh = a.heads, nkv = a.kv_heads;
    const Vec qkv = matvec(p + ".attn.qkv.weight", rms(x, p + ".norm_attn.weight"), (nh + 2 * nkv) * hd);
    auto head = [&](size_t offset, const std::string &norm) {
        Vec h(qkv.begin() + static_cast<std::ptrdiff_t>(offset),
              qkv.begin() + static_cast<std::ptrdiff_t>(offset + hd));
        return rope(rms(h, norm));
    };
    // Values are taken as projected; only queries and keys go through the norm and the rotation in
    // head.
    Vec keys, values(qkv.begin() + static_cast<std::ptrdiff_t>((nh + nkv) * hd), qkv.end());
    for (size_t g = 0; g < nkv; ++g) {
        const Vec k = head((nh + g) * hd, p + ".attn.k_norm.weight");
        keys.insert(keys.end(), k.begin(), k.end());
    }
    st.keys.push_back(keys);
    st.values.push_back(values);
    // Trimming comes after the push, so the current frame counts towards the window and attends to
    // itself.
    while (st.keys.size() > a.window) {
        st.keys.pop_front();
        st.values.pop_front();
    }
    Vec o(nh * hd, 0.0);
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    for (size_t h = 0; h < nh; ++h) {
        const Vec q = head(h * hd, p + ".attn.q_norm.weight");
        // Consecutive query heads share a kv head: with 4 heads and 2 kv heads, heads 0 and 1 use
        // group 0, heads 2 and 3 group 1. The division needs heads to be a multiple of kv_heads.
        const size_t g = h / (nh / nkv);
        std::vector<double> s(st.keys.size());
        double top = -1e300;
        for (size_t j = 0; j < s.size(); ++j) {
            double dot = 0.0;
            for (size_t i = 0; i < hd; ++i)
                dot += q[i] * st.keys[j][g * hd + i];
            s[j] = dot * scale;
            top = std::max(top, s[j]);
        }
        double sum = 0.0;
        // Taking off the largest score first makes the biggest exponential 1, so large scores
        // cannot overflow and the sum cannot be zero.
        for (double &v : s)
            sum += (v = std::exp(v - top));
        for (size_t j = 0; j < s.size(); ++j)
            for (size_t i = 0; i < hd; ++i)
                o[h * hd + i] += s[j] / sum * st.values[j][g * hd + i];
        // Removes from the head's output its component along the current frame's own value. An
        // xsa_alpha of 1 takes away the whole projection, a smaller one part of it.
        if (a.xsa) {
            double dot = 0.0, vv = 0.0;
            for (size_t i = 0; i < hd; ++i) {
                dot += o[h * hd + i] * values[g * hd + i];
                vv += values[g * hd + i] * values[g * hd + i];
            }
            // The floor keeps a zero value vector from dividing by zero; the coefficient is then 0
            // and nothing is removed.
            const double coef = dot / std::max(vv, 1e-12) * a.xsa_alpha;
            for (size_t i = 0; i < hd; ++i)
                o[h * hd + i] -= coef * values[g * hd + i];
        }
    }
    return matvec(p + ".attn.out.weight", o, x.size());
}

// Returns the input plus the gated result. attention and mamba return only their change, which the
// caller has to add.
HostReference::Vec HostReference::mlp(const std::string &p, const Vec &h, size_t inner) const {
    const Vec n = rms(h, p + ".norm_mlp.weight");
    Vec g = matvec(p + ".mlp.gate.weight", n, inner);
    const Vec u = matvec(p + ".mlp.up.weight", n, inner);
    for (size_t i = 0; i < inner; ++i)
        g[i] = silu(g[i]) * u[i];
    const Vec d = matvec(p + ".mlp.down.weight", g, h.size());
    Vec y(h);
    for (size_t i = 0; i < y.size(); ++i)
        y[i] += d[i];
    return y;
}

HostReference::Vec HostReference::mamba(size_t layer, const Vec &x) {
    const std::string p = "trunk." + std::to_string(layer);
    const size_t inner = p_.inner(), conv = p_.conv_dim(), heads = p_.mamba_heads(), hd = p_.mamba_head_dim,
                 S = p_.mamba_state, G = p_.mamba_groups, k = p_.mamba_kernel;
    // The projection holds the inner gate values, then the convolution input, then one time step
    // per head; in the tiny model that is 32 + 48 + 4 = 84 values.
    const Vec proj = matvec(p + ".ssm.in.weight", rms(x, p + ".norm_mix.weight"), inner + conv + heads);
    const Vec xbc(proj.begin() + static_cast<std::ptrdiff_t>(inner),
                  proj.begin() + static_cast<std::ptrdiff_t>(inner + conv));
    std::deque<Vec> &hist = conv_hist_[layer];
    hist.push_back(xbc);
    const std::vector<float> &cw = w(p + ".ssm.conv1d.weight"), &cb = w(p + ".ssm.conv1d.bias");
    Vec c(conv);
    for (size_t ch = 0; ch < conv; ++ch) {
        double acc = cb[ch];
        // Index 0 is the oldest frame, so the last kernel weight applies to the current one.
        // Popping the front afterwards leaves kernel - 1 frames for the next call.
        for (size_t j = 0; j < k; ++j)
            acc += cw[ch * k + j] * hist[j][ch];
        c[ch] = silu(acc);
    }
    hist.pop_front();
    const std::vector<float> &dtb = w(p + ".ssm.dt.bias"), &A = w(p + ".ssm.a"), &D = w(p + ".ssm.d");
    Vec &state = scan_state_[layer];
    Vec y(inner);
    for (size_t h = 0; h < heads; ++h) {
        const double dt = proj[inner + conv + h] + dtb[h];
        // Softplus. Above 20 the exact result differs from dt by about 2e-9, and skipping the
        // exponential avoids overflow for very large dt.
        const double sp = dt > 20.0 ? dt : std::log1p(std::exp(dt));
        const double decay = std::exp(sp * A[h]);
        const size_t g = h / (heads / G);
        for (size_t i = 0; i < hd; ++i) {
            const double xv = c[h * hd + i];
            double acc = 0.0;
            for (size_t s = 0; s < S; ++s) {
                double &v = state[(h * hd + i) * S + s];
                // The state is updated before it is read, so this frame's input already shows in
                // its own output. The convolved vector holds the inner channels, then the input
                // factors of all groups, then their output factors.
                v = v * decay + c[inner + g * S + s] * xv * sp;
                acc += v * c[inner + G * S + g * S + s];
            }
            y[h * hd + i] = acc + xv * D[h];
        }
    }
    const size_t per = inner / G;
    Vec gated(inner);
    for (size_t i = 0; i < inner; ++i)
        gated[i] = y[i] * silu(proj[i]);
    const std::vector<float> &ng = w(p + ".ssm.norm_gated.weight");
    for (size_t g = 0; g < G; ++g) {
        Vec part(gated.begin() + static_cast<std::ptrdiff_t>(g * per),
                 gated.begin() + static_cast<std::ptrdiff_t>((g + 1) * per));
        // Each group is normalised by its own mean square, so a loud group does not scale down the
        // others.
        part = rms_plain(part);
        for (size_t i = 0; i < per; ++i)
            gated[g * per + i] = part[i] * ng[g * per + i];
    }
    return matvec(p + ".ssm.out.weight", gated, x.size());
}

void HostReference::frontend(const float *frame) {
    const size_t n_fft = p_.n_fft, hop = p_.hop_length, len = p_.frame_samples, mels = p_.num_mels,
                 bins = static_cast<size_t>(p_.n_bins()), sub = len / hop;
    Vec window(context_);
    for (size_t i = 0; i < len; ++i)
        window.push_back(frame[i]);
    const std::vector<float> &fb = w("frontend.mel_filterbank");
    features_.assign(mels * sub + 1, 0.0);
    for (size_t i = 0; i < sub; ++i) {
        Vec power(bins, 0.0);
        for (size_t b = 0; b < bins; ++b) {
            double re = 0.0, im = 0.0;
            for (size_t n = 0; n < n_fft; ++n) {
                // Periodic Hann window: the divisor is n_fft, not n_fft - 1.
                const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / n_fft);
                // Reducing b * n modulo n_fft gives the same angle within one turn and keeps
                // rounding error small.
                const double a = 2.0 * M_PI * static_cast<double>((b * n) % n_fft) / n_fft;
                re += hann * window[i * hop + n] * std::cos(a);
                im -= hann * window[i * hop + n] * std::sin(a);
            }
            power[b] = re * re + im * im;
        }
        for (size_t m = 0; m < mels; ++m) {
            double e = 0.0;
            for (size_t b = 0; b < bins; ++b)
                e += fb[m * bins + b] * power[b];
            // Silence hits the 1e-10 floor and gives (-10 + 4) * 0.25 = -1.5. Mels of one
            // sub-frame lie together, and the extra last slot is left for the log energy.
            features_[m + mels * i] = (std::log10(std::max(e, 1e-10)) + 4.0) * 0.25;
        }
    }
    // Keeps the newest n_fft - hop_length samples, which the next frame's first window needs.
    context_.assign(window.end() - static_cast<std::ptrdiff_t>(context_.size()), window.end());
    double ss = 0.0;
    for (size_t i = 0; i < len; ++i)
        ss += static_cast<double>(frame[i]) * frame[i];
    features_.back() = std::log(std::max(1e-5, std::sqrt(ss / static_cast<double>(len))));
}

FrameOut HostReference::step(const float *frame) {
    frontend(frame);
    // The order is previous, then current; the tiny model's 33 features make a 66-wide mixer
    // input.
    Vec m(prev_features_);
    m.insert(m.end(), features_.begin(), features_.end());
    prev_features_ = features_;
    const size_t H = p_.hidden;
    Vec x = rms(matvec("mixer.proj.weight", m, H), "mixer.norm_out.weight");
    size_t group = 0;
    for (size_t i = 0; i < p_.layers.size(); ++i) {
        const std::string pre = "trunk." + std::to_string(i);
        // group advances on attention layers only, so after the loop it points at the speech
        // head's state and group + 1 at the turn head's.
        const Vec sub = p_.layers[i] == "mamba" ? mamba(i, x) : attention(attn_[group++], pre, p_.trunk_attn, x);
        for (size_t j = 0; j < H; ++j)
            x[j] += sub[j];
        x = mlp(pre, x, p_.ffn);
    }
    const Vec t = rms(x, "trunk.norm_out.weight");
    Vec v = matvec("head.vad.down.weight", rms(t, "head.vad.norm_in.weight"), p_.vad_hidden);
    const Vec va = attention(attn_[group], "head.vad.blk", p_.vad_attn, v);
    for (size_t j = 0; j < v.size(); ++j)
        v[j] += va[j];
    v = rms(mlp("head.vad.blk", v, p_.vad_ffn), "head.vad.norm_out.weight");
    FrameOut out;
    out.speech_logit = matvec("head.vad.readout.weight", v, 1)[0] + w("head.vad.readout.bias")[0];
    out.speech_la_logit = matvec("head.vad.readout_la.weight", v, 1)[0] + w("head.vad.readout_la.bias")[0];
    // Only the returned logit is replaced; all state has advanced as usual. A lookahead of 3
    // forces frames 0, 1 and 2, and frame 3 is the first computed one.
    if (position_ < static_cast<long>(p_.lookahead)) out.speech_la_logit = p_.no_speech_logit;

    Vec ti = rms(t, "head.turn.norm_in.weight");
    const std::vector<float> &ew = w("head.turn.speech_embed.weight"), &eb = w("head.turn.speech_embed.bias");
    // Still the previous frame's online speech probability, 0 on the first frame. It must be read
    // before the update below, or the turn head would see the current frame's speech.
    for (size_t e = 0; e < p_.vad_embed; ++e)
        ti.push_back(ew[e] * prev_speech_ + eb[e]);
    prev_speech_ = sigmoid(out.speech_logit);
    Vec u = matvec("head.turn.down.weight", ti, p_.turn_hidden);
    const Vec ua = attention(attn_[group + 1], "head.turn.blk", p_.turn_attn, u);
    for (size_t j = 0; j < u.size(); ++j)
        u[j] += ua[j];
    u = rms(mlp("head.turn.blk", u, p_.turn_ffn), "head.turn.norm_out.weight");
    out.turn_logits = matvec("head.turn.readout.weight", u, p_.horizons.size());
    const std::vector<float> &tb = w("head.turn.readout.bias");
    for (size_t h = 0; h < out.turn_logits.size(); ++h)
        out.turn_logits[h] += tb[h];
    // Advanced last, because the rotations of all layers and heads in one frame must use the same
    // position.
    ++position_;
    return out;
}

} // namespace sava_test
