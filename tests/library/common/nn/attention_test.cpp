// ops::attention against a double-precision softmax attention, through each of its kernels: the
// softmax form, ggml's fused kernel (keys and values cast, heads padded), the sgemm operation and
// the decode-step operation; grouped-query heads, masks, score terms and views of projections.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/nn/attention.h"
#include "net_harness.h"

namespace {

using namespace nettest;
using velora::ops::AttentionKernel;
using velora::ops::AttentionParams;

// One row of the kernel table. `kernel` is the kernel that attention_kernel must pick for these
// sizes, types and flags, so a changed selection rule fails the test instead of silently moving
// the row to another kernel.
struct Case {
    const char *what;
    int64_t d, heads, kv_heads, n_q, n_kv, batches;
    // `flash` also sets the mask's type in the test: F16 when true, F32 otherwise, because ggml's
    // fused kernel reads its mask as F16.
    bool flash, host;
    bool mask, score_bias, views;
    ggml_type kv_type;       // storage of k and v
    ggml_type flash_kv_type; // cast before ggml's fused kernel
    int64_t padded_head;
    AttentionKernel kernel;
    double tolerance;
};

// F32 kernels stay near 1e-6 over these sizes; ggml's fused kernel and the decode step over F16
// keys round the queries to F16.
constexpr double k_f32 = 5e-6, k_f16 = 3e-3;

// Rows are filled by position, so a field added to Case must keep this order. `heads` must be a
// multiple of `kv_heads`, because the reference maps query head h to key/value head h / (heads /
// kv_heads): with 6 over 2, heads 0 to 2 read head 0 and heads 3 to 5 read head 1.
const Case k_cases[] = {
    {"softmax, grouped heads, mask and score term", 8, 4, 2, 10, 23, 2, false, true, true, true, false, GGML_TYPE_F32,
     GGML_TYPE_F32, 0, AttentionKernel::softmax, k_f32},
    {"softmax over head views", 16, 2, 2, 70, 40, 1, false, false, true, false, true, GGML_TYPE_F32, GGML_TYPE_F32, 0,
     AttentionKernel::softmax, k_f32},
    {"ggml's kernel off the host, heads padded", 12, 3, 3, 7, 19, 1, true, false, true, false, false, GGML_TYPE_F32,
     GGML_TYPE_F32, 16, AttentionKernel::flash, k_f16},
    {"ggml's kernel, keys cast to F16, grouped heads, score term", 8, 4, 1, 5, 30, 2, true, false, true, true, false,
     GGML_TYPE_F32, GGML_TYPE_F16, 0, AttentionKernel::flash, k_f16},
    {"sgemm over long windows, grouped heads", 16, 4, 2, 96, 130, 1, true, true, true, false, true, GGML_TYPE_F32,
     GGML_TYPE_F32, 0, AttentionKernel::sgemm, k_f32},
    {"sgemm over an F16 cache with a score term", 8, 2, 2, 64, 80, 2, true, true, true, true, false, GGML_TYPE_F16,
     GGML_TYPE_F32, 0, AttentionKernel::sgemm, k_f32},
    {"decode step over an F16 cache, grouped heads", 16, 6, 2, 1, 57, 3, true, true, true, false, false, GGML_TYPE_F16,
     GGML_TYPE_F32, 0, AttentionKernel::decode, k_f16},
    {"decode step, a few queries, no mask", 8, 2, 1, 4, 300, 1, true, true, false, false, true, GGML_TYPE_F32,
     GGML_TYPE_F32, 0, AttentionKernel::decode, k_f32},
};

TEST(Attention, EveryKernelAgreesWithADoublePrecisionSoftmaxAttention) {
    for (const Case &c : k_cases) {
        SCOPED_TRACE(c.what);
        Net net(64u << 20);
        // The seed comes from the row's own sizes, 10 * 31 + 23 = 333 for the first, so a failure
        // repeats and reordering the table leaves each row's data unchanged.
        Rng rng(static_cast<uint32_t>(c.n_q * 31 + c.n_kv));
        const int64_t H = c.heads, G = c.kv_heads, B = c.batches;
        std::vector<float> qh, kh, vh, mh, bh;
        ggml_context *ctx = net.ctx();
        // Host layouts: q [d, Tq, H, B], k and v [d, Tk, G, B]. With `views` the graph reads them as
        // heads split from projections [d x heads, T, B].
        ggml_tensor *q, *k, *v;
        if (c.views) {
            ggml_tensor *qp = net.rand(rng, GGML_TYPE_F32, {c.d * H, c.n_q, B}, 1.0f, &qh);
            ggml_tensor *kp = net.rand(rng, c.kv_type, {c.d * G, c.n_kv, B}, 1.0f, &kh);
            ggml_tensor *vp = net.rand(rng, c.kv_type, {c.d * G, c.n_kv, B}, 1.0f, &vh);
            // Reshapes [d x n, T, B] to [d, n, T, B] and swaps the middle axes to [d, T, n, B]
            // without copying. The result is not contiguous: with d = 16 and n = 2, neighbouring
            // positions of one head lie 32 values apart.
            auto heads_of = [&](ggml_tensor *p, int64_t n) {
                return ggml_permute(ctx, ggml_reshape_4d(ctx, p, c.d, n, p->ne[1], B), 0, 2, 1, 3);
            };
            q = heads_of(qp, H);
            k = heads_of(kp, G);
            v = heads_of(vp, G);
        } else {
            q = net.rand(rng, GGML_TYPE_F32, {c.d, c.n_q, H, B}, 1.0f, &qh);
            k = net.rand(rng, c.kv_type, {c.d, c.n_kv, G, B}, 1.0f, &kh);
            v = net.rand(rng, c.kv_type, {c.d, c.n_kv, G, B}, 1.0f, &vh);
        }
        AttentionParams p;
        // The reference multiplies by this same float, so the rounding of the scale itself does
        // not count as kernel error.
        p.scale = 1.0f / std::sqrt(static_cast<float>(c.d));
        p.flash = c.flash;
        p.host = c.host;
        p.flash_kv_type = c.flash_kv_type;
        p.padded_head = c.padded_head;
        p.contiguous_kv = c.views;
        if (c.mask) {
            // A shared mask per batch entry; the first key of every query closed.
            mh = rng.vec(static_cast<size_t>(c.n_kv * c.n_q * B), 2.0f);
            // Steps one query at a time, so entries 0, 23, 46 and so on are closed when n_kv is
            // 23. The other entries keep their random values, so a kernel that only told open from
            // closed would miss the reference.
            for (size_t i = 0; i < mh.size(); i += static_cast<size_t>(c.n_kv))
                mh[i] = -INFINITY;
            p.mask = net.data(c.flash ? GGML_TYPE_F16 : GGML_TYPE_F32, {c.n_kv, c.n_q, 1, B}, mh);
        }
        if (c.score_bias) p.score_bias = net.rand(rng, GGML_TYPE_F32, {c.n_kv, c.n_q, H, B}, 1.0f, &bh);
        // With flash and a score term, kernel selection is asked about the score term, whose head
        // axis is H, in place of the mask, whose head axis is 1.
        const ggml_tensor *fused_mask = c.score_bias && c.flash ? p.score_bias : p.mask;
        EXPECT_EQ(velora::ops::attention_kernel(q, k, v, fused_mask, c.flash, c.host), c.kernel);

        ggml_tensor *out = velora::ops::attention(ctx, q, k, v, p);
        ASSERT_NE(out, nullptr);
        // The output is [d, H, Tq, B], heads inside each query, unlike the inputs' [d, Tq, H, B].
        // The read-back below indexes it as one dense block in that order.
        ASSERT_TRUE(ggml_is_contiguous(out));
        ASSERT_EQ(out->ne[0], c.d);
        ASSERT_EQ(out->ne[1], H);
        ASSERT_EQ(out->ne[2], c.n_q);
        ASSERT_EQ(out->ne[3], B);
        const std::vector<float> got = net.compute({out});

        // Finds element e of a query in either host layout. For d = 16, H = 2, Tq = 70, the start
        // of head 1, query 3 is (3 * 2 + 1) * 16 = 112 with views and (70 + 3) * 16 = 1168
        // without.
        auto q_at = [&](int64_t b, int64_t h, int64_t i, int64_t e) {
            return c.views ? qh[static_cast<size_t>(((b * c.n_q + i) * H + h) * c.d + e)]
                           : qh[static_cast<size_t>(((b * H + h) * c.n_q + i) * c.d + e)];
        };
        auto kv_at = [&](const std::vector<float> &t, int64_t b, int64_t g, int64_t j, int64_t e) {
            return c.views ? t[static_cast<size_t>(((b * c.n_kv + j) * G + g) * c.d + e)]
                           : t[static_cast<size_t>(((b * G + g) * c.n_kv + j) * c.d + e)];
        };
        // Row r: batch r / (H Tq), head r / Tq % H (reading kv head h / (H / G)), query r % Tq.
        auto row = [&](int64_t r, int64_t *b, int64_t *h, int64_t *i) {
            *b = r / (H * c.n_q);
            *h = r / c.n_q % H;
            *i = r % c.n_q;
        };
        // The callbacks supply, in order, the raw score of row r for key j, the value that key
        // contributes, and the kernel's output. None of them applies the soft-max.
        const double worst = worst_attention_error(
            B * H * c.n_q, c.n_kv, c.d,
            [&](int64_t r, int64_t j) {
                int64_t b, h, i;
                row(r, &b, &h, &i);
                double dot = 0.0;
                for (int64_t e = 0; e < c.d; ++e)
                    dot += static_cast<double>(q_at(b, h, i, e)) * kv_at(kh, b, h / (H / G), j, e);
                // The score term joins the dot product before scaling and the mask is added after
                // it. Swapping the two would change the score term by a factor of sqrt(d).
                if (c.score_bias) dot += bh[static_cast<size_t>(((b * H + h) * c.n_q + i) * c.n_kv + j)];
                double x = dot * p.scale;
                // The index has no head: one mask row serves all H heads of a batch entry. Minus
                // infinity here leaves the key no weight after the soft-max.
                if (c.mask) x += mh[static_cast<size_t>((b * c.n_q + i) * c.n_kv + j)];
                return x;
            },
            [&](int64_t r, int64_t j, int64_t e) {
                int64_t b, h, i;
                row(r, &b, &h, &i);
                return static_cast<double>(kv_at(vh, b, h / (H / G), j, e));
            },
            [&](int64_t r, int64_t e) {
                int64_t b, h, i;
                row(r, &b, &h, &i);
                return got[static_cast<size_t>(((b * c.n_q + i) * H + h) * c.d + e)];
            });
        EXPECT_LE(worst, c.tolerance);
    }
}

// Checks names only, so no graph is computed and no host copies are kept. The same parameters are
// used twice, and the suffix tells which form built the output: `.out` without flash, `.fused`
// with it.
TEST(Attention, NamesItsIntermediateTensorsAfterThePrefix) {
    Net net;
    Rng rng(3);
    ggml_tensor *q = net.rand(rng, GGML_TYPE_F32, {8, 5, 2, 1}, 1.0f, nullptr);
    ggml_tensor *k = net.rand(rng, GGML_TYPE_F32, {8, 9, 1, 1}, 1.0f, nullptr);
    ggml_tensor *v = net.rand(rng, GGML_TYPE_F32, {8, 9, 1, 1}, 1.0f, nullptr);
    AttentionParams p;
    p.name = "dec.3.self";
    ggml_tensor *out = velora::ops::attention(net.ctx(), q, k, v, p);
    EXPECT_STREQ(ggml_get_name(out), "dec.3.self.out");
    p.flash = true;
    out = velora::ops::attention(net.ctx(), q, k, v, p);
    EXPECT_STREQ(ggml_get_name(out), "dec.3.self.fused");
}

} // namespace
