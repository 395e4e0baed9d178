/*
 * Runs a transformer encoder and decoder with plain loops over row-major matrices, computing in
 * double from float weights that are fetched from the fixture by name. encode turns mel frames
 * into encoder rows, and decode combines those rows with tokens to give logits for every position,
 * recomputing all positions on each call. Both build their layers from the same helpers:
 * normalise, project, attend, then add the result back onto the running x. The weight cache is the
 * only state kept between calls, and const methods fill it too.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace whisper_ref {
namespace {

using Mat = std::vector<double>; // rows of a fixed width

// Uses the exact erf form rather than the tanh approximation; gelu(1) = 0.5 * (1 + 0.6827), about
// 0.841.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Row r of `out` = W · row r of x + b, W stored (in, out) with the input index innermost.
Mat linear(const Mat &x, int rows, int in, const std::vector<float> &W, const std::vector<float> *b, int out) {
    Mat y(static_cast<size_t>(rows) * out);
    for (int r = 0; r < rows; ++r) {
        for (int o = 0; o < out; ++o) {
            // A null b means a projection without bias, as used for attention keys and the final
            // logits.
            double s = b != nullptr ? (*b)[o] : 0.0;
            for (int i = 0; i < in; ++i)
                s += static_cast<double>(W[static_cast<size_t>(o) * in + i]) * x[r * in + i];
            y[static_cast<size_t>(r) * out + o] = s;
        }
    }
    return y;
}

Mat layer_norm(const Mat &x, int rows, int d, const std::vector<float> &w, const std::vector<float> &b) {
    Mat y(x.size());
    for (int r = 0; r < rows; ++r) {
        double mean = 0.0, var = 0.0;
        for (int i = 0; i < d; ++i)
            mean += x[r * d + i];
        mean /= d;
        for (int i = 0; i < d; ++i)
            var += (x[r * d + i] - mean) * (x[r * d + i] - mean);
        var /= d;
        // The epsilon sits inside the square root, so a constant row (var = 0) gives finite values
        // and comes out as just b.
        const double inv = 1.0 / std::sqrt(var + 1e-5);
        for (int i = 0; i < d; ++i)
            y[r * d + i] = (x[r * d + i] - mean) * inv * w[i] + b[i];
    }
    return y;
}

// Multi-head attention of nq query rows over nk key/value rows; `causal` hides keys after the query.
Mat attention(const Mat &q, int nq, const Mat &k, const Mat &v, int nk, int d, int heads, bool causal) {
    // Each head owns a contiguous slice of hd columns: with d = 8 and 2 heads, head 1 uses columns
    // 4 to 7. d must be a multiple of heads, or the leftover columns of out stay zero.
    const int hd = d / heads;
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    Mat out(static_cast<size_t>(nq) * d, 0.0);
    std::vector<double> p(static_cast<size_t>(nk));
    for (int h = 0; h < heads; ++h) {
        for (int i = 0; i < nq; ++i) {
            // Causal query i sees keys 0 to i, which requires nk >= nq. Entries of p past last may
            // be left over from an earlier head, so the loops below must stop at last too.
            const int last = causal ? i : nk - 1;
            double m = -1e300;
            for (int j = 0; j <= last; ++j) {
                double s = 0.0;
                for (int e = 0; e < hd; ++e)
                    s += q[i * d + h * hd + e] * k[j * d + h * hd + e];
                p[j] = s * scale;
                m = std::max(m, p[j]);
            }
            // Subtracting the largest score makes the top exponent 0, so exp cannot overflow and z
            // is at least 1. Scores 1000 and 999 become 1 and 0.368, giving weights 0.731 and
            // 0.269. p now holds unnormalised weights; the division by z happens once per output
            // element.
            double z = 0.0;
            for (int j = 0; j <= last; ++j)
                z += (p[j] = std::exp(p[j] - m));
            for (int e = 0; e < hd; ++e) {
                double s = 0.0;
                for (int j = 0; j <= last; ++j)
                    s += p[j] * v[j * d + h * hd + e];
                out[i * d + h * hd + e] = s / z;
            }
        }
    }
    return out;
}

void add_into(Mat &x, const Mat &y) {
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += y[i];
}

// Zero-padded (padding 1) kernel-3 convolution over time of rows of `in` channels, then bias and GELU.
Mat conv_gelu(const Mat &x, int n, int in, const std::vector<float> &W, const std::vector<float> &b, int out,
              int stride, int &n_out) {
    // Padding adds one frame at each end: stride 1 keeps the length, while stride 2 halves it
    // rounding up, so n = 5 gives 4 / 2 + 1 = 3.
    n_out = (n + 2 - 3) / stride + 1;
    Mat y(static_cast<size_t>(n_out) * out);
    for (int t = 0; t < n_out; ++t) {
        for (int o = 0; o < out; ++o) {
            double s = b[o];
            for (int c = 0; c < in; ++c) {
                for (int kk = 0; kk < 3; ++kk) {
                    // The kernel is centred on t * stride, so t = 0, kk = 0 gives src = -1.
                    // Skipping a frame outside the input equals adding a zero.
                    const int src = t * stride + kk - 1;
                    if (src < 0 || src >= n) continue;
                    // W is laid out (out, in, kernel) with the kernel index innermost.
                    s += static_cast<double>(W[(static_cast<size_t>(o) * in + c) * 3 + kk]) * x[src * in + c];
                }
            }
            y[static_cast<size_t>(t) * out + o] = gelu(s);
        }
    }
    return y;
}

// Normalises its own input and leaves the residual addition to the caller. The hidden width comes
// from the length of b1.
Mat ffn(const Mat &x, int rows, int d, const std::vector<float> &nw, const std::vector<float> &nb,
        const std::vector<float> &w1, const std::vector<float> &b1, const std::vector<float> &w2,
        const std::vector<float> &b2) {
    const int f = static_cast<int>(b1.size());
    Mat h = linear(layer_norm(x, rows, d, nw, nb), rows, d, w1, &b1, f);
    for (double &v : h)
        v = gelu(v);
    return linear(h, rows, f, w2, &b2, d);
}

std::vector<float> to_float(const Mat &x) { return std::vector<float>(x.begin(), x.end()); }

} // namespace

// Returned references stay valid while further weights load, because std::map does not move its
// elements on insertion. encode and decode rely on this, holding several at once.
const std::vector<float> &Reference::w(const std::string &name) const {
    auto it = cache_.find(name);
    if (it == cache_.end()) it = cache_.emplace(name, fx_.stored_values(name)).first;
    return it->second;
}

// format must contain exactly one %d, and the expanded name must fit in 127 characters because
// snprintf truncates anything longer.
const std::vector<float> &Reference::w(const char *format, int layer) const {
    char name[128];
    std::snprintf(name, sizeof name, format, layer);
    return w(std::string(name));
}

std::vector<float> Reference::encode(const std::vector<float> &mel, int n_frames) const {
    const velora_test::WhisperProfile &p = fx_.profile();
    const int D = p.n_state, M = p.n_mels, H = p.n_head;
    Mat x(mel.begin(), mel.end());
    int n1 = 0, T = 0;
    x = conv_gelu(x, n_frames, M, w("enc.conv.0.weight"), w("enc.conv.0.bias"), D, 1, n1);
    x = conv_gelu(x, n1, D, w("enc.conv.1.weight"), w("enc.conv.1.bias"), D, 2, T);
    // The table needs at least T rows, T being the length after the stride-2 convolution.
    const std::vector<float> &pos = w("enc.pos_emb.weight");
    for (int t = 0; t < T; ++t)
        for (int d = 0; d < D; ++d)
            x[t * D + d] += pos[static_cast<size_t>(t) * D + d];
    for (int l = 0; l < p.n_audio_layer; ++l) {
        // Only the attention input is normalised; x itself carries on unnormalised as the residual
        // path.
        const Mat h = layer_norm(x, T, D, w("enc.blocks.%d.norm_attn.weight", l), w("enc.blocks.%d.norm_attn.bias", l));
        const Mat q = linear(h, T, D, w("enc.blocks.%d.attn.q.weight", l), &w("enc.blocks.%d.attn.q.bias", l), D);
        const Mat k = linear(h, T, D, w("enc.blocks.%d.attn.k.weight", l), nullptr, D);
        const Mat v = linear(h, T, D, w("enc.blocks.%d.attn.v.weight", l), &w("enc.blocks.%d.attn.v.bias", l), D);
        const Mat a = attention(q, T, k, v, T, D, H, false);
        add_into(x, linear(a, T, D, w("enc.blocks.%d.attn.out.weight", l), &w("enc.blocks.%d.attn.out.bias", l), D));
        // ffn must see x with the attention output already added, so these two additions cannot be
        // swapped or merged.
        add_into(x, ffn(x, T, D, w("enc.blocks.%d.norm_ffn.weight", l), w("enc.blocks.%d.norm_ffn.bias", l),
                        w("enc.blocks.%d.ffn.fc1.weight", l), w("enc.blocks.%d.ffn.fc1.bias", l),
                        w("enc.blocks.%d.ffn.fc2.weight", l), w("enc.blocks.%d.ffn.fc2.bias", l)));
    }
    return to_float(layer_norm(x, T, D, w("enc.final_norm.weight"), w("enc.final_norm.bias")));
}

std::vector<float> Reference::decode(const std::vector<float> &enc_in, int T,
                                     const std::vector<int32_t> &tokens) const {
    const velora_test::WhisperProfile &p = fx_.profile();
    const int D = p.n_state, H = p.n_head, V = p.n_vocab, n = static_cast<int>(tokens.size());
    const Mat enc(enc_in.begin(), enc_in.end());
    const std::vector<float> &E = w("dec.token_embd.weight");
    const std::vector<float> &pos = w("dec.pos_emb.weight");
    Mat x(static_cast<size_t>(n) * D);
    // Token ids index the embedding table unchecked, so each must lie in 0 to V - 1, and n must
    // not exceed the rows of the position table.
    for (int t = 0; t < n; ++t)
        for (int d = 0; d < D; ++d)
            x[t * D + d] = E[static_cast<size_t>(tokens[t]) * D + d] + pos[static_cast<size_t>(t) * D + d];
    for (int l = 0; l < p.n_text_layer; ++l) {
        Mat h = layer_norm(x, n, D, w("dec.blocks.%d.norm_self.weight", l), w("dec.blocks.%d.norm_self.bias", l));
        Mat q = linear(h, n, D, w("dec.blocks.%d.self_attn.q.weight", l), &w("dec.blocks.%d.self_attn.q.bias", l), D);
        Mat k = linear(h, n, D, w("dec.blocks.%d.self_attn.k.weight", l), nullptr, D);
        Mat v = linear(h, n, D, w("dec.blocks.%d.self_attn.v.weight", l), &w("dec.blocks.%d.self_attn.v.bias", l), D);
        // The causal mask makes the logits at position t depend only on tokens 0 to t.
        Mat a = attention(q, n, k, v, n, D, H, true);
        add_into(x, linear(a, n, D, w("dec.blocks.%d.self_attn.out.weight", l),
                           &w("dec.blocks.%d.self_attn.out.bias", l), D));
        h = layer_norm(x, n, D, w("dec.blocks.%d.norm_cross.weight", l), w("dec.blocks.%d.norm_cross.bias", l));
        q = linear(h, n, D, w("dec.blocks.%d.cross_attn.q.weight", l), &w("dec.blocks.%d.cross_attn.q.bias", l), D);
        // Keys and values come from the T encoder rows while queries come from the n token rows,
        // so nothing is masked. enc is not normalised here, since encode already ends with its
        // final norm.
        k = linear(enc, T, D, w("dec.blocks.%d.cross_attn.k.weight", l), nullptr, D);
        v = linear(enc, T, D, w("dec.blocks.%d.cross_attn.v.weight", l), &w("dec.blocks.%d.cross_attn.v.bias", l), D);
        a = attention(q, n, k, v, T, D, H, false);
        add_into(x, linear(a, n, D, w("dec.blocks.%d.cross_attn.out.weight", l),
                           &w("dec.blocks.%d.cross_attn.out.bias", l), D));
        add_into(x, ffn(x, n, D, w("dec.blocks.%d.norm_ffn.weight", l), w("dec.blocks.%d.norm_ffn.bias", l),
                        w("dec.blocks.%d.ffn.fc1.weight", l), w("dec.blocks.%d.ffn.fc1.bias", l),
                        w("dec.blocks.%d.ffn.fc2.weight", l), w("dec.blocks.%d.ffn.fc2.bias", l)));
    }
    const Mat h = layer_norm(x, n, D, w("dec.final_norm.weight"), w("dec.final_norm.bias"));
    // The token embedding doubles as the output projection: each logit is the dot product of a
    // final row with that token's embedding, giving n * V values.
    return to_float(linear(h, n, D, E, nullptr, V));
}

std::vector<float> log_softmax_rows(const std::vector<float> &x, int n) {
    std::vector<float> y(x.size());
    // n must be positive for r to advance. Values after the last full row are left at 0.
    for (size_t r = 0; r + n <= x.size(); r += n) {
        double m = -1e300, z = 0.0;
        for (int i = 0; i < n; ++i)
            m = std::max(m, static_cast<double>(x[r + i]));
        for (int i = 0; i < n; ++i)
            z += std::exp(x[r + i] - m);
        // Adding m back undoes the shift made before exp. For a row {1000, 1000}, z = 2 and lz =
        // 1000.693, so both results are -0.693, where exp(1000) itself would overflow.
        const double lz = std::log(z) + m;
        for (int i = 0; i < n; ++i)
            y[r + i] = static_cast<float>(x[r + i] - lz);
    }
    return y;
}

} // namespace whisper_ref
