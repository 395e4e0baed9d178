// The cohere_v2 decoder graph against a double-precision host forward pass of the same arithmetic
// (RMS norms, per-head query/key norms, rotate-half rotary positions, grouped-query causal
// self-attention, cross-attention over the projected memory, SwiGLU, the tied head): the logits of a
// five-token prompt over a seeded memory agree within 1e-4.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "arch/cohere_v2/decoder_graph.h"
#include "harness.h"

namespace {

using namespace cohere_v2_test;
using Vec = std::vector<double>;

// Copies the raw bytes as floats and widens them, so the tensor must be stored as F32; another
// type would be misread.
Vec host(const ggml_tensor *t) {
    std::vector<float> f(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, f.data(), 0, f.size() * sizeof(float));
    return Vec(f.begin(), f.end());
}

// y = W x for a weight stored [in, out] (ggml order): y[o] = sum_i W[o * in + i] x[i].
Vec matvec(const Vec &W, const Vec &x, size_t out) {
    // The input width comes from x, so W must hold x.size() * out elements; nothing checks this.
    const size_t in = x.size();
    Vec y(out, 0.0);
    for (size_t o = 0; o < out; ++o)
        for (size_t i = 0; i < in; ++i)
            y[o] += W[o * in + i] * x[i];
    return y;
}

// RMS norm of every `width`-long group of x, times w.
Vec rms(const Vec &x, const Vec &w, double eps) {
    // The group width is the length of the weight. A D-long weight normalises the whole vector,
    // while a head-long one normalises each head separately: 16 values with a weight of 4 make 4
    // groups, all scaled by the same 4 weights.
    const size_t n = w.size();
    Vec y(x.size());
    for (size_t g = 0; g < x.size(); g += n) {
        double ss = 0.0;
        for (size_t i = 0; i < n; ++i)
            ss += x[g + i] * x[g + i];
        // eps sits inside the root, so an all-zero group gives zeros instead of a division by
        // zero.
        const double r = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
        for (size_t i = 0; i < n; ++i)
            y[g + i] = x[g + i] * r * w[i];
    }
    return y;
}

// Rotate-half rotary positions of every head of x at position p.
void rope(Vec &x, size_t dh, int p, double base) {
    // Value j is paired with j + half, not with its neighbour. For a head of 4 the pairs are (0,
    // 2) and (1, 3), turned by p and p / sqrt(base). Position 0 has angle 0 and leaves x
    // unchanged.
    const size_t half = dh / 2;
    for (size_t h = 0; h < x.size(); h += dh)
        for (size_t j = 0; j < half; ++j) {
            const double a = p / std::pow(base, 2.0 * static_cast<double>(j) / static_cast<double>(dh));
            // Both values are read before either is written; otherwise the second line would use
            // the rotated first one.
            const double x0 = x[h + j], x1 = x[h + j + half];
            x[h + j] = x0 * std::cos(a) - x1 * std::sin(a);
            x[h + j + half] = x1 * std::cos(a) + x0 * std::sin(a);
        }
}

// softmax(q k / sqrt(dh)) v for one query head over keys[t] and values[t] (one kv head each).
Vec attend(const double *q, const std::vector<const double *> &keys, const std::vector<const double *> &vals,
           size_t dh) {
    std::vector<double> s(keys.size());
    double mx = -INFINITY;
    for (size_t t = 0; t < keys.size(); ++t) {
        s[t] = 0.0;
        for (size_t d = 0; d < dh; ++d)
            s[t] += q[d] * keys[t][d];
        s[t] /= std::sqrt(static_cast<double>(dh));
        // The largest score is subtracted before the exponential, so the largest term is exp(0) =
        // 1: nothing overflows and the sum is at least 1.
        mx = std::max(mx, s[t]);
    }
    double z = 0.0;
    // Replaces each score by its exponential while summing, so s[t] / z below is the attention
    // weight.
    for (double &v : s)
        z += (v = std::exp(v - mx));
    Vec out(dh, 0.0);
    for (size_t t = 0; t < keys.size(); ++t)
        for (size_t d = 0; d < dh; ++d)
            out[d] += s[t] / z * vals[t][d];
    return out;
}

Vec silu_mul(const Vec &a, const Vec &b) {
    Vec y(a.size());
    // a / (1 + exp(-a)) is a times its sigmoid, the SiLU; b is the ungated branch it scales.
    for (size_t i = 0; i < a.size(); ++i)
        y[i] = a[i] / (1.0 + std::exp(-a[i])) * b[i];
    return y;
}

void add(Vec &x, const Vec &y) {
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += y[i];
}

// Logits of every prompt position: [tokens][V].
std::vector<Vec> reference(const Bound &b, const std::vector<int32_t> &tokens, const Vec &memory, size_t n_enc) {
    const auto &hp = b.hp;
    const size_t D = static_cast<size_t>(hp.decoder_d_model), Dh = static_cast<size_t>(hp.decoder_head_dim),
                 H = static_cast<size_t>(hp.decoder_n_heads), G = static_cast<size_t>(hp.decoder_n_kv_heads),
                 F = static_cast<size_t>(hp.decoder_d_ff), V = static_cast<size_t>(hp.decoder_vocab_size);
    const double eps = hp.decoder_rms_norm_eps, base = hp.decoder_rope_theta;
    // Used twice: its rows are the token embeddings here, and the whole matrix is the output
    // projection at the end.
    const Vec E = host(b.w.dec_embed);
    std::vector<Vec> x(tokens.size());
    for (size_t t = 0; t < tokens.size(); ++t)
        x[t] = Vec(E.begin() + static_cast<long>(tokens[t] * D), E.begin() + static_cast<long>((tokens[t] + 1) * D));
    for (const auto &L : b.w.dec_blocks) {
        // Each block takes two passes over the tokens. The first derives queries, keys and values
        // from x as it enters the block; the second adds to x[t]. Keys of earlier tokens must come
        // from the block's input, not from x after its residual updates.
        std::vector<Vec> ks(tokens.size()), vs(tokens.size()), qs(tokens.size());
        for (size_t t = 0; t < tokens.size(); ++t) {
            const Vec h = rms(x[t], host(L.norm_self), eps);
            qs[t] = rms(matvec(host(L.self_q), h, H * Dh), host(L.self_q_norm), eps);
            ks[t] = rms(matvec(host(L.self_k), h, G * Dh), host(L.self_k_norm), eps);
            // Values get neither the norm nor the rotation that queries and keys get.
            vs[t] = matvec(host(L.self_v), h, G * Dh);
            // The index in the prompt serves as the position, which matches a stream that starts
            // at n_past 0.
            rope(qs[t], Dh, static_cast<int>(t), base);
            rope(ks[t], Dh, static_cast<int>(t), base);
        }
        std::vector<Vec> ck(n_enc), cv(n_enc);
        for (size_t f = 0; f < n_enc; ++f) {
            const Vec m(memory.begin() + static_cast<long>(f * D), memory.begin() + static_cast<long>((f + 1) * D));
            // The memory is projected as it stands, without a layer norm before it, and
            // cross-attention uses no rotary positions on either side.
            ck[f] = rms(matvec(host(L.cross_k), m, H * Dh), host(L.cross_k_norm), eps);
            cv[f] = matvec(host(L.cross_v), m, H * Dh);
        }
        for (size_t t = 0; t < tokens.size(); ++t) {
            Vec ctx;
            for (size_t h = 0; h < H; ++h) {
                // Neighbouring query heads share a key/value head: with H = 4 and G = 2, heads 0
                // and 1 use group 0, heads 2 and 3 use group 1.
                const size_t g = h / (H / G);
                std::vector<const double *> keys, vals;
                // Stopping at u = t makes the attention causal, so this pass needs no mask.
                for (size_t u = 0; u <= t; ++u) {
                    keys.push_back(ks[u].data() + g * Dh);
                    vals.push_back(vs[u].data() + g * Dh);
                }
                const Vec o = attend(qs[t].data() + h * Dh, keys, vals, Dh);
                ctx.insert(ctx.end(), o.begin(), o.end());
            }
            // Each sublayer adds its result to x[t] before the next one normalises x[t], so the
            // order self-attention, cross-attention, feed-forward matters.
            add(x[t], matvec(host(L.self_out), ctx, D));
            const Vec hc = rms(x[t], host(L.norm_cross), eps);
            const Vec qc = rms(matvec(host(L.cross_q), hc, H * Dh), host(L.cross_q_norm), eps);
            Vec cctx;
            for (size_t h = 0; h < H; ++h) {
                std::vector<const double *> keys, vals;
                // Every memory frame is visible to every token, and query head h uses key/value
                // head h directly, without grouping.
                for (size_t f = 0; f < n_enc; ++f) {
                    keys.push_back(ck[f].data() + h * Dh);
                    vals.push_back(cv[f].data() + h * Dh);
                }
                const Vec o = attend(qc.data() + h * Dh, keys, vals, Dh);
                cctx.insert(cctx.end(), o.begin(), o.end());
            }
            add(x[t], matvec(host(L.cross_out), cctx, D));
            const Vec hf = rms(x[t], host(L.norm_ff), eps);
            add(x[t],
                matvec(host(L.ffn_down), silu_mul(matvec(host(L.ffn_gate), hf, F), matvec(host(L.ffn_up), hf, F)), D));
        }
    }
    std::vector<Vec> logits;
    // The tied head is a dot product of the normalised state with each row of E, giving V logits
    // per token.
    for (size_t t = 0; t < tokens.size(); ++t)
        logits.push_back(matvec(E, rms(x[t], host(b.w.dec_final_norm), eps), V));
    return logits;
}

TEST(CohereV2DecoderReference, PromptLogitsMatchDoublePrecision) {
    auto b = bind_weights(write(CohereV2Fixture(CohereV2Profile::compact())), false);
    ASSERT_NE(b, nullptr);
    Compute c(*b);
    const size_t n_enc = 6, D = static_cast<size_t>(b->hp.decoder_d_model);
    const auto mem = mel_values(static_cast<int>(n_enc), static_cast<int>(D), 9);
    velora::cohere_v2::KvCache cache;
    ASSERT_TRUE(cache.init(b->plan.primary, b->hp, 16, static_cast<int32_t>(n_enc), GGML_TYPE_F32));
    // Fills the cross half of the cache from the memory; the decoder graph below reads it, so this
    // run has to come first.
    auto cross = velora::cohere_v2::build_cross_kv_graph(c.context(), b->w, b->hp, cache);
    ASSERT_TRUE(
        c.run(cross.graph, [&] { ggml_backend_tensor_set(cross.enc_in, mem.data(), 0, mem.size() * sizeof(float)); }));
    const std::vector<int32_t> tokens = {2, 3, 9, 5, 20};
    // An empty self-attention past: the five tokens take positions 0 to 4 of the 16.
    std::vector<velora::cohere_v2::DecStream> streams = {{&cache, 0}};
    velora::cohere_v2::DecodeOptions opt;
    opt.n_tokens = 5;
    auto g = velora::cohere_v2::build_decode_graph(c.context(), b->w, b->hp, streams, opt);
    ASSERT_TRUE(c.run(g.graph, [&] { velora::cohere_v2::fill_decode_inputs(g, b->hp, streams, 5, tokens); }));
    std::vector<float> ours(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, ours.data(), 0, ours.size() * sizeof(float));
    // Both passes start from the same float memory and weights, widened exactly to double, so the
    // difference measured is in the arithmetic alone.
    const auto ref = reference(*b, tokens, Vec(mem.begin(), mem.end()), n_enc);
    const size_t V = static_cast<size_t>(b->hp.decoder_vocab_size);
    // Keeps the largest absolute difference over all 5 x V logits; the graph's output holds V
    // consecutive floats per position, so token t starts at t * V.
    double worst = 0.0;
    for (size_t t = 0; t < tokens.size(); ++t)
        for (size_t v = 0; v < V; ++v)
            worst = std::max(worst, std::fabs(ref[t][v] - static_cast<double>(ours[t * V + v])));
    EXPECT_LT(worst, 1e-4);
}

} // namespace
