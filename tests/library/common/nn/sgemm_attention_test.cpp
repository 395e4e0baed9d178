// The sgemm attention operation against a double-precision softmax attention: heads split from
// projections by views, query blocks that do not divide the window, masks per head or shared,
// batches, F16 keys and values, heads that take the queries as columns, on the packed kernel and on
// the BLAS fallback; and the inputs it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/nn/sgemm_attention.h"
#include "net_harness.h"
#include "support/sgemm_paths.h"

namespace {

using namespace nettest;
using velora::ops::attention_sgemm;

// Single-precision scores and products over a few hundred keys (observed below 3e-7).
constexpr double k_attention_tolerance = 2e-6;

struct Case {
    int64_t head_dim, heads, n_q, n_kv, batches;
    int mask_heads; // 0: no mask
    ggml_type mask_type;
    int threads;
    int64_t masked_keys; // keys [0, masked_keys) masked out (-inf) for every query
    ggml_type kv_type = GGML_TYPE_F32;
    int64_t min_queries = 0; // 0: the default bound
};

class SgemmAttentionPaths : public velora_test::OnBothSgemmPaths {};

TEST_P(SgemmAttentionPaths, AgreesWithADoublePrecisionSoftmaxAttention) {
    const Case cases[] = {
        {16, 3, 150, 70, 1, 0, GGML_TYPE_F32, 3, 0},    // two query blocks, the second short
        {8, 2, 64, 300, 2, 2, GGML_TYPE_F16, 4, 0},     // a mask per head, two batches
        {12, 4, 97, 33, 1, 1, GGML_TYPE_F32, 5, 0},     // one mask for every head
        {64, 1, 1030, 1030, 1, 0, GGML_TYPE_F32, 8, 0}, // more keys than one block's score buffer holds rows
        // Whole blocks of keys (464 and 400 keys here) masked before the first unmasked one: the
        // running softmax starts late.
        {16, 2, 70, 600, 1, 2, GGML_TYPE_F16, 8, 520},
        {16, 1, 80, 1000, 1, 1, GGML_TYPE_F32, 6, 700},
        // One thread: blocks of 256 queries, the second short, with a mask per head.
        {16, 2, 300, 600, 1, 2, GGML_TYPE_F16, 1, 0},
        // F16 keys and values (a cache's), with a shared F16 mask: a half strip of values.
        {48, 2, 130, 257, 1, 1, GGML_TYPE_F16, 3, 0, GGML_TYPE_F16},
        // Unmasked heads of a width that is no multiple of 16 (moonshine's 36) take the queries as
        // columns: 256-query blocks, the last short, keys in blocks that do not divide them.
        {36, 3, 300, 530, 1, 0, GGML_TYPE_F32, 1, 0},
        {36, 2, 70, 1030, 2, 0, GGML_TYPE_F32, 8, 0, GGML_TYPE_F16},
        {20, 2, 513, 90, 1, 0, GGML_TYPE_F32, 3, 0},
        // A stream chunk's few queries over a long cache, taken when asked for: a shared causal-style
        // mask with the first keys closed, a mask per head, queries as columns.
        {64, 4, 3, 800, 1, 1, GGML_TYPE_F16, 1, 300, GGML_TYPE_F32, 1},
        {16, 2, 50, 300, 1, 2, GGML_TYPE_F32, 3, 100, GGML_TYPE_F16, 1},
        {36, 2, 5, 90, 1, 0, GGML_TYPE_F32, 2, 0, GGML_TYPE_F32, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "d=" << c.head_dim << " H=" << c.heads << " Tq=" << c.n_q << " Tk=" << c.n_kv
                                        << " B=" << c.batches);
        Net net(64u << 20);
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(static_cast<uint32_t>(c.n_q * 13 + c.n_kv));
        const int64_t D = c.head_dim * c.heads;
        std::vector<float> qh, kh, vh, mh;
        // Projections (D, T, B) split into heads by views, as the encoders do.
        ggml_tensor *qp = net.rand(rng, GGML_TYPE_F32, {D, c.n_q, c.batches}, 1.0f, &qh);
        ggml_tensor *kp = net.rand(rng, c.kv_type, {D, c.n_kv, c.batches}, 1.0f, &kh);
        ggml_tensor *vp = net.rand(rng, c.kv_type, {D, c.n_kv, c.batches}, 1.0f, &vh);
        ggml_tensor *mask = nullptr;
        if (c.mask_heads > 0) {
            mh = rng.vec(static_cast<size_t>(c.n_kv * c.n_q * c.mask_heads * c.batches), 3.0f);
            for (size_t i = 0; i < mh.size(); ++i)
                if (static_cast<int64_t>(i) % c.n_kv < c.masked_keys) mh[i] = -INFINITY;
            mask = net.data(c.mask_type, {c.n_kv, c.n_q, c.mask_heads, c.batches}, mh);
        }
        ggml_context *ctx = net.ctx();
        auto heads_of = [&](ggml_tensor *p) {
            return ggml_permute(ctx, ggml_reshape_4d(ctx, p, c.head_dim, c.heads, p->ne[1], c.batches), 0, 2, 1, 3);
        };
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
        ggml_tensor *out =
            c.min_queries > 0
                ? attention_sgemm(ctx, heads_of(qp), heads_of(kp), heads_of(vp), mask, scale, c.min_queries)
                : attention_sgemm(ctx, heads_of(qp), heads_of(kp), heads_of(vp), mask, scale);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->ne[0], c.head_dim);
        ASSERT_EQ(out->ne[1], c.heads);
        ASSERT_EQ(out->ne[2], c.n_q);
        ASSERT_EQ(out->ne[3], c.batches);
        const std::vector<float> got = net.compute({out});

        // Row r: batch r / (H Tq), head r / Tq % H, query r % Tq.
        auto at = [&](const std::vector<float> &t, int64_t b, int64_t n, int64_t j, int64_t h, int64_t e) {
            return static_cast<double>(t[static_cast<size_t>((b * n + j) * D + h * c.head_dim + e)]);
        };
        const double worst = worst_attention_error(
            c.batches * c.heads * c.n_q, c.n_kv, c.head_dim,
            [&](int64_t r, int64_t j) {
                const int64_t b = r / (c.heads * c.n_q), h = r / c.n_q % c.heads, i = r % c.n_q;
                double s = 0.0;
                for (int64_t e = 0; e < c.head_dim; ++e)
                    s += at(qh, b, c.n_q, i, h, e) * at(kh, b, c.n_kv, j, h, e);
                s *= scale;
                if (mask != nullptr) {
                    const int64_t mhead = c.mask_heads == 1 ? 0 : h;
                    s += mh[static_cast<size_t>(((b * c.mask_heads + mhead) * c.n_q + i) * c.n_kv + j)];
                }
                return s;
            },
            [&](int64_t r, int64_t j, int64_t e) {
                return at(vh, r / (c.heads * c.n_q), c.n_kv, j, r / c.n_q % c.heads, e);
            },
            [&](int64_t r, int64_t e) {
                const int64_t b = r / (c.heads * c.n_q), h = r / c.n_q % c.heads, i = r % c.n_q;
                return got[static_cast<size_t>(((b * c.n_q + i) * c.heads + h) * c.head_dim + e)];
            });
        EXPECT_LE(worst, k_attention_tolerance);
    }
}

VELORA_ON_BOTH_SGEMM_PATHS(SgemmAttentionPaths);

TEST(SgemmAttention, RefusesWhatItDoesNotTake) {
    Net net;
    Rng rng(5);
    ggml_context *ctx = net.ctx();
    ggml_tensor *q = net.rand(rng, GGML_TYPE_F32, {8, 80, 2}, 1.0f, nullptr);
    ggml_tensor *k = net.rand(rng, GGML_TYPE_F32, {8, 50, 2}, 1.0f, nullptr);
    ggml_tensor *v = net.rand(rng, GGML_TYPE_F32, {8, 50, 2}, 1.0f, nullptr);
    ggml_tensor *k16 = net.rand(rng, GGML_TYPE_F16, {8, 50, 2}, 1.0f, nullptr);
    ggml_tensor *v3 = net.rand(rng, GGML_TYPE_F32, {8, 50, 3}, 1.0f, nullptr);
    ggml_tensor *qt = net.rand(rng, GGML_TYPE_F32, {80, 8, 2}, 1.0f, nullptr);
    ggml_tensor *short_mask = net.rand(rng, GGML_TYPE_F32, {50, 79}, 1.0f, nullptr);
    ggml_tensor *mask = net.rand(rng, GGML_TYPE_F32, {50, 80}, 1.0f, nullptr);
    ggml_tensor *q_few = ggml_view_3d(ctx, q, 8, velora::ops::k_attention_min_queries - 1, 2, q->nb[1], q->nb[2], 0);
    const struct {
        const char *what;
        ggml_tensor *q, *k, *v, *mask;
    } refused[] = {
        {"too few queries", q_few, k, v, nullptr},
        {"F16 keys", q, k16, v, nullptr},
        {"heads differ", q, k, v3, nullptr},
        {"transposed queries", ggml_permute(ctx, qt, 1, 0, 2, 3), k, v, nullptr},
        {"mask shorter than the queries", q, k, v, short_mask},
    };
    for (const auto &r : refused)
        EXPECT_EQ(attention_sgemm(ctx, r.q, r.k, r.v, r.mask, 1.0f), nullptr) << r.what;
    EXPECT_NE(attention_sgemm(ctx, q, k, v, mask, 1.0f), nullptr);
    const int64_t few = q_few->ne[1];
    EXPECT_NE(attention_sgemm(ctx, q_few, k, v, nullptr, 1.0f, few), nullptr); // few queries when asked for
    EXPECT_EQ(attention_sgemm(ctx, q_few, k, v, nullptr, 1.0f, few + 1), nullptr);
}

} // namespace
