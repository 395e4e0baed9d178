// Causal decoder block against a plain-C++ reference layer that keeps its own KV rows: prefill,
// one-token steps, several-token steps (prefill then steps equal one longer prefill), last-only
// prefill, the batched step and prefill, grouped-query heads, F16 caches and the non-flash refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/nn/causal_lm.h"
#include "net_harness.h"
#include "support/log_capture.h"

namespace {

using namespace nettest;
namespace lm = velora::causal_lm;

// Most tests run on layer 1, not 0, so a cache offset that ignored the layer would show. Sixteen
// context rows leave space beyond the nine tokens of the longest run.
constexpr int k_hidden = 8, k_inter = 6, k_layers = 2, k_layer = 1, k_ctx = 16;
constexpr float k_eps = 1e-5f, k_base = 10000.0f;

// `cache_type` sets the storage of the keys and values and also whether the reference rounds its
// rows to F16. `tol` bounds a relative difference.
struct LmCase {
    const char *name;
    bool flash;
    ggml_type cache_type;
    int heads, kv_heads;
    bool norms; // q_norm, k_norm and ffn_scale
    double tol;
};

// googletest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const LmCase &c, std::ostream *os) { *os << c.name; }

// Host copies of the weights for RefLayer. Matrices are stored output row by output row, each row
// holding the inputs. An empty `qn`, `kn` or `fs` means that the layer has no such weight, and the
// reference skips that step.
struct HostLm {
    int heads, kv_heads, hd = 4;
    std::vector<float> an, fn, wq, wk, wv, wo, qn, kn, gu, down, fs;
};

// `view` points at tensors held by the Net passed to make_layer, so that Net must outlive the
// Layer; `host` holds the same numbers by value.
struct Layer {
    lm::BlockView view;
    lm::BlockParams params;
    HostLm host;
};

// Fills the graph's view and the host copy from the same draws. The order of the draws fixes the
// numbers for a seed, so a draw inserted in the middle changes every weight after it. The optional
// norms come last, which leaves the matrices the same with or without them.
Layer make_layer(Net &net, Rng &rng, const LmCase &c) {
    Layer l;
    HostLm &h = l.host;
    h.heads = c.heads;
    h.kv_heads = c.kv_heads;
    const int qd = h.heads * h.hd, kd = h.kv_heads * h.hd;
    // Weights are centred on 1 instead of 0, so normalised values keep their size while a skipped
    // or misplaced weight still changes the result.
    auto norm = [&](std::vector<float> *host, int n) {
        std::vector<float> v = rng.vec(static_cast<size_t>(n), 0.3f);
        for (float &e : v)
            e += 1.0f;
        *host = v;
        return net.data(GGML_TYPE_F32, {n}, v);
    };
    // Dividing by the square root of the input width keeps a product about as large as its input.
    // The ggml shape {din, dout} stores each output's din weights together, which is the order
    // matvec reads.
    auto mat = [&](std::vector<float> *host, int din, int dout) {
        return net.rand(rng, GGML_TYPE_F32, {din, dout}, 1.0f / std::sqrt(static_cast<float>(din)), host);
    };
    l.view.attn_norm = norm(&h.an, k_hidden);
    l.view.ffn_norm = norm(&h.fn, k_hidden);
    l.view.wq = mat(&h.wq, k_hidden, qd);
    l.view.wk = mat(&h.wk, k_hidden, kd);
    l.view.wv = mat(&h.wv, k_hidden, kd);
    l.view.wo = mat(&h.wo, qd, k_hidden);
    // One matrix holds both halves of the gated feed-forward: outputs 0 to 5 are the gate and 6 to
    // 11 the up projection. RefLayer::token splits them at k_inter in the same way.
    l.view.gate_up = mat(&h.gu, k_hidden, 2 * k_inter);
    l.view.down = mat(&h.down, k_inter, k_hidden);
    if (c.norms) {
        l.view.q_norm = norm(&h.qn, h.hd);
        l.view.k_norm = norm(&h.kn, h.hd);
        l.view.ffn_scale = norm(&h.fs, k_hidden);
    }
    l.params.n_heads = h.heads;
    l.params.n_kv_heads = h.kv_heads;
    l.params.head_dim = h.hd;
    l.params.rope_n_ctx_orig = 4096;
    l.params.rms_eps = k_eps;
    l.params.rope_freq_base = k_base;
    return l;
}

// Root-mean-square normalisation of the n values at `off`; the result holds only those n. Epsilon
// is added to the mean square inside the root, so an all-zero input gives zeros, not a division by
// zero. For {3, 4} the mean square is 12.5, the factor about 0.283 and the result about {0.849,
// 1.131} before weighting. An empty `w` counts as ones.
std::vector<double> rms(const std::vector<double> &x, const std::vector<float> &w, size_t off, size_t n) {
    double ss = 0;
    for (size_t i = 0; i < n; ++i)
        ss += x[off + i] * x[off + i];
    const double r = 1.0 / std::sqrt(ss / static_cast<double>(n) + k_eps);
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i)
        y[i] = x[off + i] * r * (w.empty() ? 1.0 : w[i]);
    return y;
}

// The input width is taken from x.size(), so x must be exactly as wide as the matrix expects; a
// longer or shorter vector would shift every row after the first.
std::vector<double> matvec(const std::vector<float> &w, const std::vector<double> &x, size_t dout) {
    std::vector<double> y(dout, 0.0);
    for (size_t o = 0; o < dout; ++o)
        for (size_t i = 0; i < x.size(); ++i)
            y[o] += w[o * x.size() + i] * x[i];
    return y;
}

// One decoder layer over explicit cache rows: each token writes its K/V row and attends to the
// listed rows.
class RefLayer {
  public:
    // The cache starts as k_ctx empty rows. A row must be written by token() before a later call
    // lists it as visible, because reading an empty row would run past its end.
    RefLayer(const HostLm &w, bool f16_cache) : w_(w), f16_(f16_cache), k_(k_ctx), v_(k_ctx) {}

    // `pos` sets the rotation and `row` the cache slot; they are separate because a cache row need
    // not equal the position. The row is written before attention runs, so a token sees itself
    // only if `visible` contains its own row. Rows persist between calls, so tokens must be fed in
    // order.
    std::vector<double> token(const std::vector<double> &x, int pos, int row, const std::vector<int> &visible) {
        const size_t hd = static_cast<size_t>(w_.hd);
        const std::vector<double> h = rms(x, w_.an, 0, x.size());
        std::vector<double> q = matvec(w_.wq, h, w_.heads * hd), k = matvec(w_.wk, h, w_.kv_heads * hd),
                            v = matvec(w_.wv, h, w_.kv_heads * hd);
        // Each head's hd values are normalised on their own, with the same weights for all heads;
        // normalising the whole vector at once would mix the heads' sizes.
        auto head_norm = [&](std::vector<double> &t, const std::vector<float> &nw) {
            if (nw.empty()) return;
            for (size_t off = 0; off < t.size(); off += hd) {
                const std::vector<double> r = rms(t, nw, off, hd);
                std::copy(r.begin(), r.end(), t.begin() + static_cast<long>(off));
            }
        };
        // Normalisation comes before rotation. Its weights differ by element while the rotation
        // mixes pairs of elements, so the two steps cannot be swapped.
        head_norm(q, w_.qn);
        head_norm(k, w_.kn);
        rope(q, pos);
        rope(k, pos);
        // Rounding follows the norm and the rotation because it models what the cache stores. The
        // token's own row is rounded too, since it is read back from the cache; the query is left
        // in double precision.
        if (f16_) {
            for (double &e : k)
                e = f16_round(static_cast<float>(e));
            for (double &e : v)
                e = f16_round(static_cast<float>(e));
        }
        k_[static_cast<size_t>(row)] = k;
        v_[static_cast<size_t>(row)] = v;

        // With 4 query heads over 2 key/value heads the group is 2: query heads 0 and 1 read the
        // values at offset 0 of a cache row, heads 2 and 3 those at offset 4.
        const int group = w_.heads / w_.kv_heads;
        std::vector<double> att(w_.heads * hd, 0.0);
        for (int hq = 0; hq < w_.heads; ++hq) {
            const size_t kvo = static_cast<size_t>(hq / group) * hd;
            std::vector<double> sc;
            // Scoring the listed rows alone gives the same weights as scoring every row with minus
            // infinity on the hidden ones, so the reference needs no mask.
            for (int r : visible) {
                double s = 0;
                for (size_t e = 0; e < hd; ++e)
                    s += q[hq * hd + e] * k_[static_cast<size_t>(r)][kvo + e];
                sc.push_back(s / std::sqrt(static_cast<double>(hd)));
            }
            softmax_row(sc);
            for (size_t n = 0; n < visible.size(); ++n)
                for (size_t e = 0; e < hd; ++e)
                    att[hq * hd + e] += sc[n] * v_[static_cast<size_t>(visible[n])][kvo + e];
        }
        std::vector<double> y = matvec(w_.wo, att, k_hidden);
        // The residual adds the token's input as it was before normalisation.
        for (size_t i = 0; i < y.size(); ++i)
            y[i] += x[i];
        std::vector<double> f = rms(y, w_.fn, 0, y.size());
        // The extra scale acts on the normalised feed-forward input only. The residual `y` stays
        // unscaled and is added again at the end.
        if (!w_.fs.empty())
            for (size_t i = 0; i < f.size(); ++i)
                f[i] *= w_.fs[i];
        const std::vector<double> gu = matvec(w_.gu, f, 2 * k_inter);
        std::vector<double> s(k_inter);
        // Only the gate half passes through SiLU; it then multiplies the up half, output i with
        // output k_inter + i.
        for (int i = 0; i < k_inter; ++i)
            s[i] = silu(gu[i]) * gu[k_inter + i];
        const std::vector<double> dn = matvec(w_.down, s, k_hidden);
        for (size_t i = 0; i < y.size(); ++i)
            y[i] += dn[i];
        return y;
    }

  private:
    // Rotates element i of a head with element i + half, not with its neighbour, and restarts the
    // frequencies at each head. With hd = 4 the angles are pos and pos * 10000^(-0.5) = pos / 100,
    // so position 3 turns the pairs by 3 and 0.03 radians. Position 0 changes nothing.
    void rope(std::vector<double> &t, int pos) const {
        const size_t hd = static_cast<size_t>(w_.hd), half = hd / 2;
        for (size_t off = 0; off < t.size(); off += hd)
            for (size_t i = 0; i < half; ++i) {
                const double theta = pos * std::pow(static_cast<double>(k_base), -2.0 * static_cast<double>(i) / hd);
                const double a = t[off + i], b = t[off + i + half];
                t[off + i] = a * std::cos(theta) - b * std::sin(theta);
                t[off + i + half] = a * std::sin(theta) + b * std::cos(theta);
            }
    }

    HostLm w_;
    bool f16_;
    // Indexed by cache row; each row holds the values of all key/value heads side by side,
    // kv_heads * hd of them. Copying a RefLayer copies its rows, which the batched test uses to
    // give each sequence a separate cache.
    std::vector<std::vector<double>> k_, v_;
};

// The bound is included: upto(3) lists rows 0, 1, 2 and 3, so a token at row i also attends to
// itself.
std::vector<int> upto(int n) {
    std::vector<int> r;
    for (int i = 0; i <= n; ++i)
        r.push_back(i);
    return r;
}

// One row of n_kv entries per new token, added to the scores: 0 is open, minus infinity closed.
// With n_kv = 9, t = 2 and n_past = 7, token 0 opens rows 0 to 7 and token 1 opens rows 0 to 8.
std::vector<float> causal_mask(int n_kv, int t, int n_past) {
    std::vector<float> m(static_cast<size_t>(n_kv * t));
    for (int i = 0; i < t; ++i)
        for (int j = 0; j < n_kv; ++j)
            m[static_cast<size_t>(i * n_kv + j)] = j <= n_past + i ? 0.0f : -INFINITY;
    return m;
}

std::vector<float> token_x(Rng &rng) { return rng.vec(k_hidden, 1.0f); }

std::vector<double> to_d(const std::vector<float> &v) { return std::vector<double>(v.begin(), v.end()); }

std::vector<int32_t> iota32(int from, int n) {
    std::vector<int32_t> r;
    for (int i = 0; i < n; ++i)
        r.push_back(from + i);
    return r;
}

// Cache row indices go in as 64-bit tensors while positions are 32-bit, hence the two helpers. The
// values often agree in these tests, but their roles differ.
std::vector<int64_t> iota64(int from, int n) {
    std::vector<int64_t> r;
    for (int i = 0; i < n; ++i)
        r.push_back(from + i);
    return r;
}

class DecoderBlock : public testing::TestWithParam<LmCase> {};

// Prefill of 4 tokens, three single steps, then a chunk of 2: every output equals the reference over
// 9 tokens, and equals a single prefill of the 9 tokens.
TEST_P(DecoderBlock, PrefillThenStepsEqualOneLongerPrefill) {
    const LmCase c = GetParam();
    Net net;
    Rng rng(2024);
    const Layer l = make_layer(net, rng, c);
    const int n_total = 9, t0 = 4;
    // All nine embeddings are drawn before any graph is built, so the stepped run, the single
    // prefill and the reference share the same input.
    std::vector<std::vector<float>> xs;
    for (int i = 0; i < n_total; ++i)
        xs.push_back(token_x(rng));
    RefLayer ref(l.host, c.cache_type == GGML_TYPE_F16);
    std::vector<double> want;
    for (int i = 0; i < n_total; ++i) {
        const std::vector<double> y = ref.token(to_d(xs[static_cast<size_t>(i)]), i, i, upto(i));
        want.insert(want.end(), y.begin(), y.end());
    }
    auto tokens = [&](int from, int n) {
        std::vector<float> v;
        for (int i = from; i < from + n; ++i)
            v.insert(v.end(), xs[static_cast<size_t>(i)].begin(), xs[static_cast<size_t>(i)].end());
        return v;
    };

    lm::KvCache cache;
    ASSERT_TRUE(
        lm::kv_init(cache, net.backend(), k_ctx, l.params.head_dim, l.params.n_kv_heads, k_layers, c.cache_type));
    std::vector<float> got;
    {
        // No row indices are passed to this prefill. Its keys and values must land in rows 0 to 3,
        // because the steps that follow read them there.
        std::vector<float> x = tokens(0, t0), m = causal_mask(t0, t0, 0);
        ggml_tensor *xt = net.data(GGML_TYPE_F32, {k_hidden, t0}, x);
        ggml_tensor *mt = net.data(GGML_TYPE_F16, {t0, t0}, m);
        ggml_tensor *pt = net.data_i32({t0}, iota32(0, t0));
        ggml_cgraph *gf = net.new_cgraph();
        lm::BlockOpts opts;
        opts.flash = c.flash;
        ggml_tensor *y = lm::block_prefill(net.ctx(), gf, xt, l.view, l.params, cache, k_layer, t0, mt, pt, opts);
        ASSERT_EQ(y->ne[1], t0);
        got = net.compute({y}, {}, gf);
    }
    // Each step builds a new graph, but the cache keeps its rows, so the steps must run in
    // ascending order. At pos = 4 the window is 5 rows, the four from the prefill and the token's
    // own; nothing in it lies in the future, so the mask is all zeros.
    for (int pos = t0; pos < 7; ++pos) {
        net.new_graph();
        std::vector<float> x = tokens(pos, 1), m(static_cast<size_t>(pos + 1), 0.0f);
        ggml_tensor *xt = net.data(GGML_TYPE_F32, {k_hidden, 1}, x);
        ggml_tensor *mt = net.data(GGML_TYPE_F16, {pos + 1, 1}, m);
        ggml_tensor *pt = net.data_i32({1}, {pos});
        ggml_tensor *rt = net.data_i64({1}, {pos});
        ggml_cgraph *gf = net.new_cgraph();
        ggml_tensor *y =
            lm::block_step(net.ctx(), gf, xt, l.view, l.params, cache, k_layer, pos + 1, mt, pt, rt, c.flash);
        const std::vector<float> o = net.compute({y}, {}, gf);
        got.insert(got.end(), o.begin(), o.end());
    }
    {
        net.new_graph();
        const int n_new = 2, n_past = 7;
        // The mask comes from the library's own chunk filler instead of causal_mask, so this step
        // checks that helper too. Going through F32 to suit net.data loses nothing, since
        // half-precision values convert exactly.
        std::vector<ggml_fp16_t> mh(static_cast<size_t>(n_total * n_new));
        ASSERT_TRUE(lm::fill_prefill_chunk_mask(mh.data(), n_total, n_new, n_past));
        std::vector<float> m;
        for (ggml_fp16_t e : mh)
            m.push_back(ggml_fp16_to_fp32(e));
        std::vector<float> x = tokens(n_past, n_new);
        ggml_tensor *xt = net.data(GGML_TYPE_F32, {k_hidden, n_new}, x);
        ggml_tensor *mt = net.data(GGML_TYPE_F16, {n_total, n_new}, m);
        ggml_tensor *pt = net.data_i32({n_new}, iota32(n_past, n_new));
        ggml_tensor *rt = net.data_i64({n_new}, iota64(n_past, n_new));
        ggml_cgraph *gf = net.new_cgraph();
        ggml_tensor *y =
            lm::block_step_n(net.ctx(), gf, xt, l.view, l.params, cache, k_layer, n_new, n_total, mt, pt, rt, c.flash);
        const std::vector<float> o = net.compute({y}, {}, gf);
        got.insert(got.end(), o.begin(), o.end());
    }
    EXPECT_LT(max_rel_diff(got, want), c.tol);

    // The same nine tokens in one prefill, into the other layer's slab.
    net.new_graph();
    std::vector<float> x = tokens(0, n_total), m = causal_mask(n_total, n_total, 0);
    ggml_tensor *xt = net.data(GGML_TYPE_F32, {k_hidden, n_total}, x);
    ggml_tensor *mt = net.data(GGML_TYPE_F16, {n_total, n_total}, m);
    ggml_tensor *pt = net.data_i32({n_total}, iota32(0, n_total));
    ggml_cgraph *gf = net.new_cgraph();
    lm::BlockOpts opts;
    opts.flash = c.flash;
    // Weights come from l.view and not from the layer index, so passing layer 0 changes only which
    // cache rows are written. The rows of the stepped run in layer 1 are left alone.
    const std::vector<float> once =
        net.compute({lm::block_prefill(net.ctx(), gf, xt, l.view, l.params, cache, 0, n_total, mt, pt, opts)}, {}, gf);
    // Compares the two graph runs with each other, not with the reference, so a failure here
    // points at the difference between stepping and prefilling.
    EXPECT_LT(max_rel_diff(once, to_d(got)), c.tol);
    cache.free();
}

// last_only keeps the last position: the same numbers as the last row of a full prefill.
TEST_P(DecoderBlock, LastOnlyPrefill) {
    const LmCase c = GetParam();
    Net net;
    Rng rng(7);
    const Layer l = make_layer(net, rng, c);
    const int t = 5;
    std::vector<float> x = rng.vec(static_cast<size_t>(k_hidden * t), 1.0f), m = causal_mask(t, t, 0);
    RefLayer ref(l.host, c.cache_type == GGML_TYPE_F16);
    // Only the final token's output is kept, but the earlier tokens must still run because they
    // fill the rows it attends to.
    std::vector<double> last;
    for (int i = 0; i < t; ++i)
        last = ref.token(std::vector<double>(x.begin() + i * k_hidden, x.begin() + (i + 1) * k_hidden), i, i, upto(i));
    lm::KvCache cache;
    // The cache has room for two sequences though only one is prefilled, into the second. A
    // prefill that ignored seq_index would write to the first sequence's rows and fail the byte
    // check below.
    ASSERT_TRUE(lm::kv_init_batched(cache, net.backend(), k_ctx, l.params.head_dim, l.params.n_kv_heads, k_layers, 2,
                                    c.cache_type));
    ggml_tensor *xt = net.data(GGML_TYPE_F32, {k_hidden, t}, x);
    ggml_tensor *mt = net.data(GGML_TYPE_F16, {t, t}, m);
    ggml_tensor *pt = net.data_i32({t}, iota32(0, t));
    ggml_cgraph *gf = net.new_cgraph();
    lm::BlockOpts opts;
    opts.flash = c.flash;
    opts.last_only = true;
    opts.seq_index = 1;
    opts.n_seq = 2;
    ggml_tensor *y = lm::block_prefill(net.ctx(), gf, xt, l.view, l.params, cache, k_layer, t, mt, pt, opts);
    EXPECT_EQ(y->ne[1], 1);
    EXPECT_LT(max_rel_diff(net.compute({y}, {}, gf), last), c.tol);
    // The keys went to slab (layer 1, sequence 1) and nowhere else.
    const size_t f = static_cast<size_t>(l.params.head_dim * l.params.n_kv_heads), es = ggml_element_size(cache.k);
    std::vector<uint8_t> all(ggml_nbytes(cache.k));
    ggml_backend_tensor_get(cache.k, all.data(), 0, all.size());
    // Slabs are ordered by layer, then by sequence, so layer 1, sequence 1 of two is slab 1 * 2 +
    // 1 = 3. With an F32 cache and 2 heads of 4, a row is 32 bytes and a slab 512, so the five
    // rows written span bytes 1536 to 1695.
    const size_t slab = k_ctx * f * es, start = 3 * slab, end = start + t * f * es;
    // The check relies on the cache starting zeroed. It covers the rest of the same slab too, so a
    // prefill writing past its t rows is caught.
    for (size_t i = 0; i < all.size(); ++i)
        if (i < start || i >= end) {
            ASSERT_EQ(all[i], 0) << "byte " << i;
        }
    cache.free();
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores. The bounds loosen from 1e-5 where F16 enters, through the cache or through the
// flash path.
INSTANTIATE_TEST_SUITE_P(Forms, DecoderBlock,
                         testing::Values(LmCase{"plain_gqa", false, GGML_TYPE_F32, 4, 2, false, 1e-5},
                                         LmCase{"norms_gqa", false, GGML_TYPE_F32, 4, 2, true, 1e-5},
                                         LmCase{"mha_f16_cache", false, GGML_TYPE_F16, 2, 2, true, 1e-4},
                                         LmCase{"flash_gqa", true, GGML_TYPE_F32, 4, 2, true, 1e-3},
                                         LmCase{"flash_f16_cache", true, GGML_TYPE_F16, 4, 1, false, 1e-3}),
                         [](const auto &info) { return std::string(info.param.name); });

// Batched prefill of two sequences then a batched step in which each sequence writes its own row.
TEST(DecoderBlockBatched, PrefillThenStepPerSequence) {
    for (const ggml_type ct : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const LmCase c{"batched", true, ct, 4, 2, true, 1e-3};
        Net net;
        Rng rng(5);
        const Layer l = make_layer(net, rng, c);
        const int t = 3, ns = 2;
        lm::KvCache cache;
        ASSERT_TRUE(
            lm::kv_init_batched(cache, net.backend(), k_ctx, l.params.head_dim, l.params.n_kv_heads, k_layers, ns, ct));
        EXPECT_EQ(cache.n_seq, ns);
        std::vector<float> x = rng.vec(static_cast<size_t>(k_hidden * t * ns), 1.0f), m = causal_mask(t, t, 0);
        // Each sequence gets its own copy of the reference and so its own rows; keys leaking from
        // one sequence to the other in the batched graph would show as a difference.
        std::vector<RefLayer> refs(ns, RefLayer(l.host, ct == GGML_TYPE_F16));
        std::vector<double> want;
        for (int s = 0; s < ns; ++s)
            for (int i = 0; i < t; ++i) {
                // Tokens are laid out sequence after sequence: token 2 of sequence 1 starts at (1
                // * 3 + 2) * 8 = 40.
                const auto off = static_cast<long>((s * t + i) * k_hidden);
                const std::vector<double> y = refs[static_cast<size_t>(s)].token(
                    std::vector<double>(x.begin() + off, x.begin() + off + k_hidden), i, i, upto(i));
                want.insert(want.end(), y.begin(), y.end());
            }
        ggml_tensor *xt = net.data(GGML_TYPE_F32, {k_hidden, t, ns}, x);
        ggml_tensor *mt = net.data(GGML_TYPE_F16, {t, t}, m);
        ggml_tensor *pt = net.data_i32({t}, iota32(0, t));
        ggml_tensor *rt = net.data_i64({t}, iota64(0, t));
        ggml_cgraph *gf = net.new_cgraph();
        ggml_tensor *y =
            lm::block_prefill_batched(net.ctx(), gf, xt, l.view, l.params, cache, k_layer, t, ns, mt, pt, rt, true);
        ASSERT_NE(y, nullptr);
        EXPECT_LT(max_rel_diff(net.compute({y}, {}, gf), want), c.tol);

        // Step: sequence 0 at position/row 3, sequence 1 at position/row 4 (row 3 hidden).
        net.new_graph();
        // The window covers rows 0 to 5, one more than the highest row written, so row 5 must stay
        // closed for both sequences. The mask starts fully closed and only the listed rows are
        // opened.
        const int n_kv = 6;
        std::vector<float> xs = rng.vec(static_cast<size_t>(k_hidden * ns), 1.0f);
        std::vector<float> sm(static_cast<size_t>(n_kv * ns), -INFINITY);
        for (int j = 0; j <= 3; ++j)
            sm[static_cast<size_t>(j)] = 0.0f;
        // Sequence 1 skips row 3, which it never wrote; opening it would mix in a key that the
        // reference does not have.
        for (int j : {0, 1, 2, 4})
            sm[static_cast<size_t>(n_kv + j)] = 0.0f;
        std::vector<double> want_step;
        const std::vector<std::vector<int>> visible = {{0, 1, 2, 3}, {0, 1, 2, 4}};
        for (int s = 0; s < ns; ++s) {
            const std::vector<double> o = refs[static_cast<size_t>(s)].token(
                std::vector<double>(xs.begin() + s * k_hidden, xs.begin() + (s + 1) * k_hidden), 3 + s, 3 + s,
                visible[static_cast<size_t>(s)]);
            want_step.insert(want_step.end(), o.begin(), o.end());
        }
        ggml_tensor *xst = net.data(GGML_TYPE_F32, {k_hidden, ns}, xs);
        ggml_tensor *smt = net.data(GGML_TYPE_F16, {n_kv, ns}, sm);
        // Position and row are given per sequence, 3 and 4, so a step that used one sequence's
        // values for both would fail.
        ggml_tensor *spt = net.data_i32({ns}, {3, 4});
        ggml_tensor *srt = net.data_i64({ns}, {3, 4});
        ggml_cgraph *g2 = net.new_cgraph();
        ggml_tensor *ys =
            lm::block_step_batched(net.ctx(), g2, xst, l.view, l.params, cache, k_layer, n_kv, ns, smt, spt, srt, true);
        ASSERT_NE(ys, nullptr);
        EXPECT_EQ(ys->ne[0], k_hidden);
        EXPECT_EQ(ys->ne[1], ns);
        EXPECT_LT(max_rel_diff(net.compute({ys}, {}, g2), want_step), c.tol) << "cache type " << ct;
        cache.free();
    }
}

// The non-flash calls must return null and log an error. Null masks, positions and rows are enough
// here because the refusal is expected before they are needed.
TEST(DecoderBlockBatched, WithoutFlashRefused) {
    const LmCase c{"nf", false, GGML_TYPE_F32, 4, 2, false, 0};
    Net net;
    Rng rng(1);
    const Layer l = make_layer(net, rng, c);
    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init_batched(cache, net.backend(), k_ctx, 4, 2, k_layers, 2, GGML_TYPE_F32));
    std::vector<float> x(static_cast<size_t>(k_hidden * 2), 0.5f);
    ggml_tensor *xt = net.data(GGML_TYPE_F32, {k_hidden, 2}, x);
    // The capture must exist before the calls whose messages it checks. The texts are matched
    // literally, so rewording either log line means changing it here as well.
    velora_test::LogCapture log;
    EXPECT_EQ(lm::block_step_batched(net.ctx(), net.new_cgraph(), xt, l.view, l.params, cache, 0, 4, 2, nullptr,
                                     nullptr, nullptr, false),
              nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported"));
    EXPECT_EQ(lm::block_prefill_batched(net.ctx(), net.new_cgraph(), xt, l.view, l.params, cache, 0, 1, 2, nullptr,
                                        nullptr, nullptr, false),
              nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported"));
    cache.free();
}

} // namespace
