/*
 * Loads small streaming models from written fixtures, opens sessions on them, makes test audio and
 * computes the encoder and adapter a second time in plain double-precision loops as a reference.
 * HostModel copies the fixture's weights when it is built; encode() turns samples into frames, and
 * adapt() takes that output and adds the positions. max_abs_diff() then compares a graph's float
 * output with it. Matrices are flat, one row after another, with a frame to a row. A fixture
 * loaded with changed options needs a HostModel built with the same options, or the two hold
 * different weights.
 */
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "support/family_load.h"

namespace mss_test {

namespace ms = velora::moonshine_streaming;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, ms::load_header, ms::load_weights);
}

velora_status load_fixture(const Fixture &fx, const Fixture::Options &o, ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

SessionPtr session(ms::MoonshineStreamingModel &m, int kv_type) {
    return velora_test::one_thread_session<SessionPtr>(ms::init_context, m, kv_type);
}

std::vector<float> clip(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    // The seed fixes the engine's numbers, but the standard leaves the method of the normal
    // distribution open, so samples may differ between standard libraries. Do not tie exact
    // expected values to them.
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        // A 220 Hz tone whose level swings three times a second between 0.06 and 0.3, plus noise.
        // The changing level gives the frames different content.
        v[static_cast<size_t>(i)] =
            0.3f * (0.6f + 0.4f * std::sin(2.0f * 3.14159265f * 3.0f * t)) * std::sin(2.0f * 3.14159265f * 220.0f * t) +
            noise(rng);
    }
    return v;
}

HostModel::HostModel(const Fixture &fx, const Fixture::Options &o) : p_(fx.profile()) {
    for (const auto &s : fx.tensors()) {
        // An override wins over the fixture's own values. Only names that the fixture lists are
        // copied, so an override for another name has no effect.
        auto it = o.values.find(s.name);
        values_[s.name] = it != o.values.end() ? it->second : fx.values(s.name);
    }
}

// A missing name throws from at(), so a misspelt weight stops the test instead of reading as
// zeros.
const std::vector<float> &HostModel::w(const std::string &name) const { return values_.at(name); }

namespace {

using Mat = std::vector<double>; // rows of `cols`

// Works in place on each row. The variance divides by cols, not cols - 1, and the norm has a scale
// but no bias. The small constant keeps a row of equal values at 0 instead of dividing by zero.
void layer_norm(Mat &x, int rows, int cols, const std::vector<float> &g) {
    for (int r = 0; r < rows; ++r) {
        double *v = &x[static_cast<size_t>(r) * cols];
        double mean = 0, var = 0;
        for (int c = 0; c < cols; ++c)
            mean += v[c];
        mean /= cols;
        for (int c = 0; c < cols; ++c)
            var += (v[c] - mean) * (v[c] - mean);
        var /= cols;
        for (int c = 0; c < cols; ++c)
            v[c] = (v[c] - mean) / std::sqrt(var + 1e-5) * g[static_cast<size_t>(c)];
    }
}

// x (rows x in) times a ggml weight [in, out] (out rows of in values) -> rows x out.
Mat linear(const Mat &x, int rows, int in, const std::vector<float> &w, int out,
           const std::vector<float> *b = nullptr) {
    Mat y(static_cast<size_t>(rows) * out, 0.0);
    for (int r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
            // Without b the sum starts at 0, so one function serves layers with and without a
            // bias.
            double s = b != nullptr ? (*b)[static_cast<size_t>(o)] : 0.0;
            for (int i = 0; i < in; ++i)
                s += x[static_cast<size_t>(r) * in + i] * w[static_cast<size_t>(o) * in + i];
            y[static_cast<size_t>(r) * out + o] = s;
        }
    return y;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }
// The exact form with erf. The tanh approximation differs by more than rounding and would eat into
// the tolerances.
double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// Causal stride-2 convolution, kernel 5 [5, cin, cout], over rows x cin -> out_rows x cout.
Mat causal_conv(const Mat &x, int rows, int cin, const std::vector<float> &k, const std::vector<float> &b, int cout,
                int &out_rows) {
    // Four empty rows go in front and none behind, so at least one row comes out as half the count
    // rounded up: 8 give 4, 9 give 5.
    out_rows = (rows + 4 - 5) / 2 + 1;
    Mat y(static_cast<size_t>(out_rows) * cout, 0.0);
    for (int t = 0; t < out_rows; ++t)
        for (int o = 0; o < cout; ++o) {
            double s = b[static_cast<size_t>(o)];
            for (int j = 0; j < 5; ++j) {
                // The newest row read is 2t, so no output depends on later input. At t = 0 the
                // rows -4 to -1 are the padding, skipped because they count as zero.
                const int src = 2 * t + j - 4;
                if (src < 0 || src >= rows) continue;
                for (int i = 0; i < cin; ++i)
                    s += x[static_cast<size_t>(src) * cin + i] * k[(static_cast<size_t>(o) * cin + i) * 5 + j];
            }
            y[static_cast<size_t>(t) * cout + o] = s;
        }
    return y;
}

} // namespace

std::vector<double> HostModel::encode(const std::vector<float> &audio, int &T) const {
    const int N = p_.frame_len, D = p_.enc_d_model, H = p_.enc_heads, hd = p_.enc_head_dim, A = H * hd;
    // Samples that do not fill a frame are dropped. The graph builder refuses such counts, so
    // callers compare on whole frames.
    const int frames = static_cast<int>(audio.size()) / N;
    Mat x(static_cast<size_t>(frames) * N);
    // The weight is stored as a logarithm, which keeps the factor positive.
    const double k = std::exp(static_cast<double>(w("enc.embedder.comp.log_k")[0]));
    for (int f = 0; f < frames; ++f) {
        // Each frame is normalised on its own. In a silent frame the numerator is 0 and the
        // constant under the root avoids 0 / 0.
        double mean = 0, var = 0;
        for (int i = 0; i < N; ++i)
            mean += audio[static_cast<size_t>(f * N + i)];
        mean /= N;
        for (int i = 0; i < N; ++i)
            var += std::pow(audio[static_cast<size_t>(f * N + i)] - mean, 2);
        var /= N;
        for (int i = 0; i < N; ++i)
            x[static_cast<size_t>(f * N + i)] =
                std::asinh(k * (audio[static_cast<size_t>(f * N + i)] - mean) / std::sqrt(var + 1e-6));
    }
    Mat h = linear(x, frames, N, w("enc.embedder.linear.weight"), D);
    for (double &v : h)
        v = silu(v);
    int L1 = 0;
    h = causal_conv(h, frames, D, w("enc.embedder.conv1.weight"), w("enc.embedder.conv1.bias"), 2 * D, L1);
    for (double &v : h)
        v = silu(v);
    // This second halving sets T, the caller's frame count: 44 input frames give 22 in L1 and 11
    // here.
    h = causal_conv(h, L1, 2 * D, w("enc.embedder.conv2.weight"), w("enc.embedder.conv2.bias"), D, T);
    for (int l = 0; l < p_.enc_layers; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".";
        const int left = p_.windows[2 * static_cast<size_t>(l)], right = p_.windows[2 * static_cast<size_t>(l) + 1];
        // The norm goes to a copy, because h itself is the residual that the attention output is
        // added to.
        Mat a = h;
        layer_norm(a, T, D, w(b + "norm_attn.weight"));
        const Mat q = linear(a, T, D, w(b + "attn.q.weight"), A), kk = linear(a, T, D, w(b + "attn.k.weight"), A),
                  v = linear(a, T, D, w(b + "attn.v.weight"), A);
        Mat att(static_cast<size_t>(T) * A, 0.0);
        for (int hh = 0; hh < H; ++hh)
            for (int i = 0; i < T; ++i) {
                std::vector<double> s(static_cast<size_t>(T), -std::numeric_limits<double>::infinity());
                double top = -std::numeric_limits<double>::infinity();
                for (int j = 0; j < T; ++j) {
                    // Both widths count the frame itself. With left 3 and right 2, frame 2 sees
                    // frames 0 to 3; a right width of 0 or 1 shows no later frame. Left must be at
                    // least 1 so that a frame sees itself.
                    const bool open = j <= i ? i - j < left : j - i < right;
                    if (!open) continue;
                    double d = 0;
                    for (int c = 0; c < hd; ++c)
                        d += q[static_cast<size_t>(i) * A + hh * hd + c] * kk[static_cast<size_t>(j) * A + hh * hd + c];
                    s[static_cast<size_t>(j)] = d / std::sqrt(static_cast<double>(hd));
                    top = std::max(top, s[static_cast<size_t>(j)]);
                }
                double z = 0;
                // Softmax with the largest score taken off first, so exp cannot overflow. Closed
                // frames are still minus infinity and get weight 0. The largest open score adds
                // exp(0) = 1, so z is not zero.
                for (double &e : s)
                    z += (e = std::isinf(e) ? 0.0 : std::exp(e - top));
                for (int j = 0; j < T; ++j)
                    for (int c = 0; c < hd; ++c)
                        att[static_cast<size_t>(i) * A + hh * hd + c] +=
                            s[static_cast<size_t>(j)] / z * v[static_cast<size_t>(j) * A + hh * hd + c];
            }
        // Brings the heads' joint width A back to D, which may differ, before the sum with h.
        const Mat o = linear(att, T, A, w(b + "attn.out.weight"), D);
        for (size_t i = 0; i < h.size(); ++i)
            h[i] += o[i];
        Mat f = h;
        layer_norm(f, T, D, w(b + "norm_ffn.weight"));
        const std::vector<float> b1 = w(b + "ffn.fc1.bias"), b2 = w(b + "ffn.fc2.bias");
        f = linear(f, T, D, w(b + "ffn.fc1.weight"), p_.enc_ffn, &b1);
        for (double &e : f)
            e = gelu(e);
        f = linear(f, T, p_.enc_ffn, w(b + "ffn.fc2.weight"), D, &b2);
        for (size_t i = 0; i < h.size(); ++i)
            h[i] += f[i];
    }
    layer_norm(h, T, D, w("enc.final_norm.weight"));
    return h;
}

// Frame t gets position row start + t, so a window taken from the middle of a clip keeps its
// place. The caller must keep start + T within the table; nothing here checks it.
std::vector<double> HostModel::adapt(const std::vector<double> &enc, int T, int start) const {
    const int D = p_.enc_d_model, U = p_.dec_d_model;
    const std::vector<float> &pos = w("adapter.pos_emb.weight");
    Mat sum(static_cast<size_t>(T) * D);
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < D; ++c)
            sum[static_cast<size_t>(t) * D + c] =
                enc[static_cast<size_t>(t) * D + c] + pos[static_cast<size_t>(start + t) * D + c];
    // A model without this weight passes the sum on at the encoder's width, and the result has T x
    // D values instead of T x U.
    if (values_.count("adapter.proj.weight") == 0) return sum;
    return linear(sum, T, D, w("adapter.proj.weight"), U);
}

double max_abs_diff(const std::vector<float> &a, const std::vector<double> &b) {
    // Different sizes give infinity, so any limit in a test fails instead of only the common part
    // being compared.
    double worst = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    return worst;
}

} // namespace mss_test
