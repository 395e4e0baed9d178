/*
 * Loads moonshine fixtures, drives the encoder and decoder graphs, and recomputes the same forward
 * pass in double precision with plain loops as a reference. The graph helpers share the caller's
 * compute object; the encoder output must be projected into the cache before a decoder graph reads
 * it. greedy_tokens does that whole chain itself, while teacher_forced_logits expects a cache
 * already prepared. HostModel keeps its own copy of the fixture's tensors, and the rows its encode
 * returns are what its decode takes as encoder output. The graph helpers report failure as an
 * empty vector, and max_abs_diff reports unequal sizes as infinity.
 */
#include "harness.h"

#include <algorithm>
#include <cmath>

#include "arch.h"
#include "arch/moonshine/graphs.h"
#include "support/family_load.h"
#include "support/test_clips.h"

namespace moonshine_test {

using velora::moonshine::MoonshineModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::moonshine::moonshine_load_header,
                                           velora::moonshine::moonshine_load_weights);
}

velora_status load_fixture(const velora_test::MoonshineFixture &fx, const velora_test::MoonshineFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    // The path is known only inside load_written, so loading happens in the callback, which fills
    // out through its reference.
    return velora_test::load_written(fx, o, "m.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

SessionPtr session(MoonshineModel &m, int kv_type) {
    return velora_test::one_thread_session<SessionPtr>(velora::moonshine::moonshine_init_context, m, kv_type);
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::tone_in_gaussian_noise(n, seed); }

std::vector<float> encode(velora_test::SchedCompute &c, const MoonshineModel &m, const std::vector<float> &audio,
                          int &t_enc) {
    auto g =
        velora::moonshine::build_encoder_graph(c.context(), m.weights, m.hparams, static_cast<int>(audio.size()), true);
    // Set before the check for a refused graph, so callers should judge success by the returned
    // vector and not by t_enc.
    t_enc = g.T_enc;
    if (g.graph == nullptr) return {};
    std::vector<int32_t> pos(static_cast<size_t>(t_enc));
    for (int i = 0; i < t_enc; ++i)
        pos[static_cast<size_t>(i)] = i;
    if (!c.run(g.graph, [&] {
            set_f32(g.audio_in, audio);
            set_i32(g.pos_ids, pos);
        }))
        return {};
    return get_f32(g.output);
}

// Decodes all tokens in one graph from position 0 and returns the logits. The cross part of kv
// must already hold the projection of t_enc encoder frames. Pass at least two tokens: a one-token
// graph has no causal mask tensor to fill.
std::vector<float> teacher_forced_logits(velora_test::SchedCompute &c, const MoonshineModel &m,
                                         velora::decode::EncDecKvCache &kv, const std::vector<int32_t> &tokens,
                                         int t_enc) {
    const int n = static_cast<int>(tokens.size());
    auto g = velora::moonshine::build_decoder_graph_kv(c.context(), m.weights, m.hparams, kv, n, 0, t_enc, true, true);
    if (g.graph == nullptr) return {};
    // Starts fully closed; row i then opens columns 0 to i. For three tokens the rows are 0 -inf
    // -inf, 0 0 -inf and 0 0 0.
    std::vector<float> mask(static_cast<size_t>(n * n), -INFINITY);
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        pos[static_cast<size_t>(i)] = i;
        for (int j = 0; j <= i; ++j)
            mask[static_cast<size_t>(i * n + j)] = 0.0f;
    }
    if (!c.run(g.graph, [&] {
            set_i32(g.token_ids, tokens);
            set_i32(g.pos_ids, pos);
            set_f32(g.causal_mask, mask);
        }))
        return {};
    return get_f32(g.output);
}

// Encodes the audio, fills the cross cache and picks the most likely token step by step. The
// result holds neither the start token nor the end token. It is empty if a stage fails, even after
// some tokens were chosen, and also if the end token comes first.
std::vector<int32_t> greedy_tokens(velora_test::SchedCompute &c, const MoonshineModel &m,
                                   const std::vector<float> &audio, int max_tokens) {
    int t_enc = 0;
    const std::vector<float> enc = encode(c, m, audio, t_enc);
    // The cache has max_tokens + 1 positions and the loop uses 0 to max_tokens - 1, so no step
    // runs past its end.
    velora::decode::EncDecKvCache kv;
    if (enc.empty() || !velora::decode::kv_cache_init(kv, m.plan.primary, max_tokens + 1, t_enc, m.hparams.dec_d_model,
                                                      m.hparams.dec_n_layers, GGML_TYPE_F32, "moonshine"))
        return {};
    auto cross = velora::moonshine::build_cross_kv_graph(c.context(), m.weights, m.hparams, kv, t_enc);
    if (!c.run(cross.graph, [&] { set_f32(cross.encoder_out, enc); })) return {};
    std::vector<int32_t> out;
    int32_t token = m.hparams.decoder_start_token_id;
    for (int p = 0; p < max_tokens; ++p) {
        auto step =
            velora::moonshine::build_decoder_graph_kv(c.context(), m.weights, m.hparams, kv, 1, p, t_enc, true, true);
        if (step.argmax == nullptr || !c.run(step.graph, [&] {
                set_i32(step.token_ids, {token});
                set_i32(step.pos_ids, {p});
            }))
            return {};
        // The choice becomes the next step's input. The end token is tested before it is stored,
        // which keeps it out of the result.
        ggml_backend_tensor_get(step.argmax, &token, 0, sizeof token);
        if (token == m.hparams.eos_token_id) break;
        out.push_back(token);
    }
    return out;
}

double max_abs_diff(const std::vector<float> &a, const std::vector<double> &b) {
    // Infinity fails any upper bound a test sets, so a missing or extra row cannot pass as a
    // match.
    if (a.size() != b.size()) return INFINITY;
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    return worst;
}

// ---- host model ----

namespace {

using Mat = std::vector<double>; // row-major rows x cols

// y[t][o] = sum_i W[o][i] x[t][i] (+ b[o]); W stored as ggml (in, out).
Mat linear(const Mat &x, int in, const std::vector<float> &W, const std::vector<float> *b) {
    // Both the row count and the output width follow from the sizes: a weight of 2048 values with
    // in = 32 has 64 outputs. x must hold whole rows of in values.
    const size_t T = x.size() / static_cast<size_t>(in);
    const int out = static_cast<int>(W.size() / static_cast<size_t>(in));
    Mat y(T * static_cast<size_t>(out), 0.0);
    for (size_t t = 0; t < T; ++t)
        for (int o = 0; o < out; ++o) {
            double acc = b != nullptr ? (*b)[static_cast<size_t>(o)] : 0.0;
            for (int i = 0; i < in; ++i)
                acc += static_cast<double>(W[static_cast<size_t>(o) * in + i]) * x[t * in + i];
            y[t * out + o] = acc;
        }
    return y;
}

// Normalizes each row of D values on its own and applies a scale without a bias. The variance is
// divided by D, not D - 1, and 1e-5 is added under the root, which also keeps a constant row from
// dividing by zero.
Mat layer_norm(const Mat &x, int D, const std::vector<float> &w) {
    Mat y(x.size());
    for (size_t t = 0; t < x.size() / D; ++t) {
        double mean = 0.0, var = 0.0;
        for (int i = 0; i < D; ++i)
            mean += x[t * D + i];
        mean /= D;
        for (int i = 0; i < D; ++i)
            var += (x[t * D + i] - mean) * (x[t * D + i] - mean);
        var /= D;
        for (int i = 0; i < D; ++i)
            y[t * D + i] = (x[t * D + i] - mean) / std::sqrt(var + 1e-5) * w[static_cast<size_t>(i)];
    }
    return y;
}

// The exact form with erf, not the tanh approximation.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Rotates the first R dimensions of each head of every row (rows at positions pos[t]) in pairs.
void rotate(Mat &x, int D, int H, int R, double theta, const std::vector<int> &pos) {
    // Dimensions from R up to the head width are left as they are: with R = 14 and a width of 16,
    // the last two of each head do not turn.
    const int hd = D / H;
    for (size_t t = 0; t < pos.size(); ++t)
        for (int h = 0; h < H; ++h)
            for (int j = 0; j < R / 2; ++j) {
                // The exponent is scaled by R, not by the head width. With R = 8 and theta 10000,
                // pair 0 turns by the position itself and pair 1 by a tenth of it, so 0.3 radians
                // at position 3.
                const double a = pos[t] * std::pow(theta, -2.0 * j / R);
                double &x0 = x[t * D + h * hd + 2 * j];
                double &x1 = x[t * D + h * hd + 2 * j + 1];
                // Both results are computed before either is stored, because x0 and x1 refer into
                // the row being changed.
                const double r0 = x0 * std::cos(a) - x1 * std::sin(a), r1 = x0 * std::sin(a) + x1 * std::cos(a);
                x0 = r0;
                x1 = r1;
            }
}

// Softmax attention of q rows over k/v rows per head; causal: query t sees keys 0..offset + t.
Mat attention(const Mat &q, const Mat &k, const Mat &v, int D, int H, bool causal) {
    const int hd = D / H;
    const size_t Tq = q.size() / D, Tk = k.size() / D;
    Mat out(q.size(), 0.0);
    // The scale uses the real head width D / H. The host model knows no head padding, so graphs
    // with padded heads are compared with this same value.
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    for (size_t t = 0; t < Tq; ++t)
        for (int h = 0; h < H; ++h) {
            // When causal, the queries are the last Tq of Tk keys, so Tk must not be less than Tq.
            // With 5 keys and 2 queries, query 0 sees 4 keys and query 1 all 5; with equal counts
            // query t sees t + 1.
            const size_t n = causal ? Tk - Tq + t + 1 : Tk;
            std::vector<double> s(n);
            double mx = -INFINITY;
            for (size_t u = 0; u < n; ++u) {
                double acc = 0.0;
                for (int i = 0; i < hd; ++i)
                    acc += q[t * D + h * hd + i] * k[u * D + h * hd + i];
                s[u] = acc * scale;
                mx = std::max(mx, s[u]);
            }
            // Taking the maximum off first makes the largest term exp(0) = 1, so the exponentials
            // cannot overflow and the sum is never zero.
            double sum = 0.0;
            for (double &e : s)
                sum += (e = std::exp(e - mx));
            for (size_t u = 0; u < n; ++u)
                for (int i = 0; i < hd; ++i)
                    out[t * D + h * hd + i] += s[u] / sum * v[u * D + h * hd + i];
        }
    return out;
}

// The residual addition, in place; y must be at least as long as x.
void add_to(Mat &x, const Mat &y) {
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += y[i];
}

// Channel-major conv: x[c][l] -> y[o][l'] with kernel (K, C_in, C_out).
Mat conv(const Mat &x, int C_in, const std::vector<float> &W, const std::vector<float> *b, int K, int stride,
         int &L_out) {
    const int L = static_cast<int>(x.size() / C_in);
    const int C_out = static_cast<int>(W.size() / (static_cast<size_t>(K) * C_in));
    // There is no padding, and samples that do not fill a last window are dropped: 8000 samples
    // with kernel 127 and stride 64 give 7873 / 64 = 123, plus 1. L must be at least K.
    L_out = (L - K) / stride + 1;
    Mat y(static_cast<size_t>(C_out) * L_out);
    for (int o = 0; o < C_out; ++o)
        for (int l = 0; l < L_out; ++l) {
            double acc = b != nullptr ? (*b)[static_cast<size_t>(o)] : 0.0;
            for (int c = 0; c < C_in; ++c)
                for (int k = 0; k < K; ++k)
                    acc += static_cast<double>(W[(static_cast<size_t>(o) * C_in + c) * K + k]) *
                           x[static_cast<size_t>(c) * L + l * stride + k];
            y[static_cast<size_t>(o) * L_out + l] = acc;
        }
    return y;
}

} // namespace

// Copies every tensor the fixture lists, taking the values from the options where they name it.
// Names in the options that the fixture does not list have no effect.
HostModel::HostModel(const velora_test::MoonshineFixture &fx, const velora_test::MoonshineFixture::Options &o)
    : p_(fx.profile()), vocab_(fx.vocab()) {
    for (const auto &s : fx.tensors()) {
        const auto it = o.values.find(s.name);
        std::vector<float> v = it != o.values.end() ? it->second : fx.values(s.name);
        size_t n = 1;
        for (int64_t d : s.ne)
            n *= static_cast<size_t>(d);
        // Brings the values to the size the tensor's shape asks for, filling with zeros, so the
        // index arithmetic below can rely on full tensors.
        v.resize(n, 0.0f);
        values_[s.name] = std::move(v);
    }
}

// Throws for an unknown name. The reference points into this object and must not outlive it.
const std::vector<float> &HostModel::w(const std::string &name) const { return values_.at(name); }

std::vector<double> HostModel::encode(const std::vector<float> &audio, int &t_enc) const {
    const int D = p_.d_model, H = p_.n_heads;
    // The rotary width is cut to a whole number and then to an even one, since rotate works on
    // pairs: 16 * 0.9 = 14.4 gives 14.
    const int R = [&] {
        const int r = static_cast<int>(static_cast<float>(D / H) * p_.rotary_factor);
        return r - r % 2;
    }();
    Mat x(audio.begin(), audio.end());
    int L = 0;
    // The audio is a single channel, and this first convolution is the one without a bias.
    x = conv(x, 1, w("enc.conv.0.weight"), nullptr, p_.kernels[0], p_.strides[0], L);
    for (double &e : x)
        e = std::tanh(e);
    // One mean and one variance are taken over all channels and frames together, a GroupNorm with
    // a single group. Only the scale and the bias below are per channel.
    double mean = 0.0, var = 0.0;
    for (double e : x)
        mean += e;
    mean /= static_cast<double>(x.size());
    for (double e : x)
        var += (e - mean) * (e - mean);
    var /= static_cast<double>(x.size());
    for (int c = 0; c < D; ++c)
        for (int l = 0; l < L; ++l) {
            double &e = x[static_cast<size_t>(c) * L + l];
            e = (e - mean) / std::sqrt(var + 1e-5) * w("enc.conv.norm.weight")[c] + w("enc.conv.norm.bias")[c];
        }
    x = conv(x, D, w("enc.conv.1.weight"), &w("enc.conv.1.bias"), p_.kernels[1], p_.strides[1], L);
    for (double &e : x)
        e = gelu(e);
    // The middle convolution leaves 2 * D channels and this one brings them back to D, the width
    // of the blocks.
    x = conv(x, 2 * D, w("enc.conv.2.weight"), &w("enc.conv.2.bias"), p_.kernels[2], p_.strides[2], L);
    for (double &e : x)
        e = gelu(e);
    t_enc = L;
    // The convolutions keep each channel's frames together; the blocks need each frame's channels
    // together, so the data is transposed here.
    Mat h(static_cast<size_t>(L) * D); // time-major
    for (int c = 0; c < D; ++c)
        for (int l = 0; l < L; ++l)
            h[static_cast<size_t>(l) * D + c] = x[static_cast<size_t>(c) * L + l];
    std::vector<int> pos(static_cast<size_t>(L));
    for (int i = 0; i < L; ++i)
        pos[static_cast<size_t>(i)] = i;
    for (int b = 0; b < p_.enc_layers; ++b) {
        const std::string k = "enc.blocks." + std::to_string(b) + ".";
        // The norm feeds only the branch; h itself stays unnormalized and collects the branch
        // results. The feed-forward half below reads h after attention has been added.
        Mat n = layer_norm(h, D, w(k + "norm_attn.weight"));
        Mat q = linear(n, D, w(k + "attn.q.weight"), nullptr), kk = linear(n, D, w(k + "attn.k.weight"), nullptr);
        Mat v = linear(n, D, w(k + "attn.v.weight"), nullptr);
        // Queries and keys are rotated, the values are not.
        rotate(q, D, H, R, 10000.0, pos);
        rotate(kk, D, H, R, 10000.0, pos);
        add_to(h, linear(attention(q, kk, v, D, H, false), D, w(k + "attn.out.weight"), nullptr));
        n = layer_norm(h, D, w(k + "norm_ffn.weight"));
        Mat f = linear(n, D, w(k + "ffn.fc1.weight"), &w(k + "ffn.fc1.bias"));
        for (double &e : f)
            e = gelu(e);
        add_to(h, linear(f, p_.enc_ffn, w(k + "ffn.fc2.weight"), &w(k + "ffn.fc2.bias")));
    }
    return layer_norm(h, D, w("enc.final_norm.weight"));
}

// Returns one row of logits per token. The whole sequence is computed at once without a cache, so
// it can be compared with graphs that use one. t_enc is not needed, as attention takes the number
// of frames from the size of enc.
std::vector<double> HostModel::decode(const std::vector<int32_t> &tokens, const std::vector<double> &enc,
                                      int t_enc) const {
    (void)t_enc;
    const int D = p_.d_model, H = p_.n_heads, F = p_.dec_ffn;
    const int R = [&] {
        const int r = static_cast<int>(static_cast<float>(D / H) * p_.rotary_factor);
        return r - r % 2;
    }();
    const std::vector<float> &E = w("dec.token_embd.weight");
    const size_t T = tokens.size();
    // Each token id picks a row of D values from the embedding, so ids must be within the
    // vocabulary.
    Mat h(T * D);
    std::vector<int> pos(T);
    for (size_t t = 0; t < T; ++t) {
        pos[t] = static_cast<int>(t);
        for (int i = 0; i < D; ++i)
            h[t * D + i] = E[static_cast<size_t>(tokens[t]) * D + i];
    }
    for (int b = 0; b < p_.dec_layers; ++b) {
        const std::string k = "dec.blocks." + std::to_string(b) + ".";
        Mat n = layer_norm(h, D, w(k + "norm_self.weight"));
        Mat q = linear(n, D, w(k + "self_attn.q.weight"), nullptr);
        Mat kk = linear(n, D, w(k + "self_attn.k.weight"), nullptr);
        Mat v = linear(n, D, w(k + "self_attn.v.weight"), nullptr);
        rotate(q, D, H, R, 10000.0, pos);
        rotate(kk, D, H, R, 10000.0, pos);
        add_to(h, linear(attention(q, kk, v, D, H, true), D, w(k + "self_attn.out.weight"), nullptr));
        n = layer_norm(h, D, w(k + "norm_cross.weight"));
        // Cross attention uses no rotation and no causal limit: every token sees all encoder
        // frames. The keys and values come from enc as passed in, which encode has already put
        // through its final norm.
        q = linear(n, D, w(k + "cross_attn.q.weight"), nullptr);
        kk = linear(enc, D, w(k + "cross_attn.k.weight"), nullptr);
        v = linear(enc, D, w(k + "cross_attn.v.weight"), nullptr);
        add_to(h, linear(attention(q, kk, v, D, H, false), D, w(k + "cross_attn.out.weight"), nullptr));
        n = layer_norm(h, D, w(k + "norm_ffn.weight"));
        Mat u = linear(n, D, w(k + "ffn.fc1.weight"), &w(k + "ffn.fc1.bias")); // 2F per row
        Mat g(T * F);
        for (size_t t = 0; t < T; ++t)
            for (int i = 0; i < F; ++i) {
                const double value = u[t * 2 * F + i], gate = u[t * 2 * F + F + i];
                // The gate goes through SiLU, gate / (1 + exp(-gate)), and multiplies the
                // untouched value. A gate of 0 gives 0 whatever the value is.
                g[t * F + i] = gate / (1.0 + std::exp(-gate)) * value;
            }
        add_to(h, linear(g, F, w(k + "ffn.fc2.weight"), &w(k + "ffn.fc2.bias")));
    }
    h = layer_norm(h, D, w("dec.final_norm.weight"));
    // The embedding serves as the output head too: each logit is the product of the final row with
    // one token's embedding.
    return linear(h, D, E, nullptr);
}

} // namespace moonshine_test
