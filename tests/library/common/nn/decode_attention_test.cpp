// Decode-step attention: its results against a double-precision softmax attention over cache types,
// masks (closed keys, a query with every key closed), key counts that cut into several parts, and
// the three ways it runs; and the inputs it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/nn/decode_attention.h"
#include "common/nn/sgemm_attention.h"
#include "net_harness.h"
#include "work_pool.h"

namespace {

using namespace nettest;

// Absolute, for values of magnitude 1: single-precision sums of at most 1500 terms and the
// polynomial exponential (observed below 6e-8).
constexpr double k_tolerance = 1e-5;

// How the work is spread: one_thread uses one ggml thread and a fan-out of 1, ggml_threads gives
// the backend 3 threads, and pool keeps one ggml thread but sets a fan-out of 4.
enum class Mode { one_thread, ggml_threads, pool };
// The prefix gives the mask tensor type. The closed kinds bar scattered keys and a tail;
// f16_query_closed also bars every key for query 1.
enum class MaskKind { none, f16_closed, f32_closed, f16_query_closed };

TEST(DecodeAttention, AgreesWithADoublePrecisionReference) {
    const struct {
        int64_t d, n_q, heads, n_kv;
        ggml_type kv_type;
        MaskKind mask;
    } cases[] = {
        {64, 1, 2, 100, GGML_TYPE_F16, MaskKind::none},             // one part per query and head
        {64, 1, 3, 1500, GGML_TYPE_F16, MaskKind::f16_closed},      // keys in five parts, some closed
        {32, 3, 2, 700, GGML_TYPE_F32, MaskKind::f32_closed},       // several queries, two parts
        {16, 2, 2, 600, GGML_TYPE_F16, MaskKind::f16_query_closed}, // query 1 sees no key: all zero
        {48, 1, 1, 300, GGML_TYPE_F32, MaskKind::none},
        {80, 2, 2, 520, GGML_TYPE_F16, MaskKind::f16_closed}, // values in two column blocks
        {20, 1, 2, 400, GGML_TYPE_F16, MaskKind::none},       // width not a multiple of 8
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto &c : cases)
        for (Mode mode : {Mode::one_thread, Mode::ggml_threads, Mode::pool}) {
            SCOPED_TRACE(testing::Message() << "d=" << c.d << " Tq=" << c.n_q << " H=" << c.heads << " Tk=" << c.n_kv
                                            << " " << ggml_type_name(c.kv_type) << " mode " << static_cast<int>(mode));
            Net net;
            ggml_backend_cpu_set_n_threads(net.backend(), mode == Mode::ggml_threads ? 3 : 1);
            // The seed depends on the sizes and not on the mode, so the three modes of a case get
            // the same inputs.
            Rng rng(static_cast<uint32_t>(c.d * 7 + c.n_kv + c.n_q));
            const int64_t width = c.d * c.heads;
            std::vector<float> qh, kh, vh, mh;
            // q as decoders make it: (d, H, Tq) viewed as (d, Tq, H); k and v as cache rows of all heads.
            ggml_tensor *qs = net.rand(rng, GGML_TYPE_F32, {c.d, c.heads, c.n_q}, 1.0f, &qh);
            ggml_tensor *ks = net.rand(rng, c.kv_type, {width, c.n_kv}, 1.0f, &kh);
            ggml_tensor *vs = net.rand(rng, c.kv_type, {width, c.n_kv}, 1.0f, &vh);
            ggml_tensor *mask = nullptr;
            if (c.mask != MaskKind::none) {
                mh.assign(static_cast<size_t>(c.n_kv * c.n_q), 0.0f);
                for (int64_t i = 0; i < c.n_q; ++i)
                    for (int64_t j = 0; j < c.n_kv; ++j) {
                        // One row of n_kv values per query. The closed tail grows with the query:
                        // of 520 keys, query 0 loses those from 480 on, query 1 those from 440 on.
                        // Open keys get a random bias, which shows whether mask values are added
                        // to the scores and not just tested for closed.
                        float &m = mh[static_cast<size_t>(i * c.n_kv + j)];
                        if (c.mask == MaskKind::f16_query_closed && i == 1)
                            m = -inf;
                        else if (j % 3 == 1 || j >= c.n_kv - 40 * (i + 1))
                            m = -inf; // scattered closed keys and a closed tail, as a step mask has
                        else
                            m = rng.uni(-1.0f, 0.0f);
                    }
                mask = net.data(c.mask == MaskKind::f32_closed ? GGML_TYPE_F32 : GGML_TYPE_F16, {c.n_kv, c.n_q}, mh);
            }
            ggml_context *ctx = net.ctx();
            // The permuted view has shape (d, Tq, H) but keeps the memory order of qs, so the
            // reference indexes qh by query, then head.
            ggml_tensor *q = ggml_permute(ctx, qs, 0, 2, 1, 3);
            const size_t es = ggml_type_size(c.kv_type);
            // Views into the all-heads rows: the step between keys is a full row, the step between
            // heads only d elements. For d = 64, 2 heads and F16 that is 256 and 128 bytes, so the
            // keys of one head are not contiguous.
            ggml_tensor *k = ggml_view_3d(ctx, ks, c.d, c.n_kv, c.heads, width * es, c.d * es, 0);
            ggml_tensor *v = ggml_view_3d(ctx, vs, c.d, c.n_kv, c.heads, width * es, c.d * es, 0);
            const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
            ggml_tensor *out = velora::ops::attention_decode(ctx, q, k, v, mask, scale);
            ASSERT_NE(out, nullptr);
            // The result has heads before queries, (d, H, Tq), unlike the q passed in; the index
            // into got below relies on it.
            ASSERT_EQ(out->ne[0], c.d);
            ASSERT_EQ(out->ne[1], c.heads);
            ASSERT_EQ(out->ne[2], c.n_q);
            std::vector<float> got;
            {
                // The scope surrounds compute because the graph runs there; the calls above only
                // build it.
                velora::FanOutScope scope(mode == Mode::pool ? 4 : 1);
                got = net.compute({out});
            }
            double worst = 0.0;
            for (int64_t i = 0; i < c.n_q; ++i)
                for (int64_t h = 0; h < c.heads; ++h) {
                    std::vector<double> s(static_cast<size_t>(c.n_kv));
                    double top = -INFINITY;
                    for (int64_t j = 0; j < c.n_kv; ++j) {
                        double dot = 0.0;
                        for (int64_t e = 0; e < c.d; ++e)
                            dot += static_cast<double>(qh[static_cast<size_t>((i * c.heads + h) * c.d + e)]) *
                                   kh[static_cast<size_t>(j * width + h * c.d + e)];
                        s[static_cast<size_t>(j)] =
                            dot * scale + (mh.empty() ? 0.0 : mh[static_cast<size_t>(i * c.n_kv + j)]);
                        top = std::max(top, s[static_cast<size_t>(j)]);
                    }
                    double sum = 0.0;
                    std::vector<double> want(static_cast<size_t>(c.d), 0.0);
                    // For a query with every key closed the loop is skipped, since s - top would
                    // be NaN there. Otherwise subtracting the largest score keeps the exponent at
                    // or below 0, so exp cannot overflow and the best key has weight 1; a closed
                    // key gets exp(-inf) = 0.
                    for (int64_t j = 0; j < c.n_kv && top > -INFINITY; ++j) {
                        const double p = std::exp(s[static_cast<size_t>(j)] - top);
                        sum += p;
                        for (int64_t e = 0; e < c.d; ++e)
                            want[static_cast<size_t>(e)] += p * vh[static_cast<size_t>(j * width + h * c.d + e)];
                    }
                    for (int64_t e = 0; e < c.d; ++e) {
                        const double w = sum > 0.0 ? want[static_cast<size_t>(e)] / sum : 0.0;
                        const float g = got[static_cast<size_t>((i * c.heads + h) * c.d + e)];
                        // sum is 0 only when every key is closed, and then the output must be
                        // exactly zero, not merely within tolerance.
                        if (sum == 0.0) {
                            ASSERT_EQ(g, 0.0f) << "query " << i << " head " << h;
                        }
                        worst = std::max(worst, std::fabs(g - w));
                    }
                }
            EXPECT_LE(worst, k_tolerance);
        }
}

TEST(DecodeAttention, RefusesInputsItDoesNotTake) {
    Net net;
    Rng rng(3);
    ggml_context *ctx = net.ctx();
    // Here q, k and v are made directly in (d, T, H) shape. Each refused row below replaces or
    // adds a single input.
    ggml_tensor *q = net.rand(rng, GGML_TYPE_F32, {32, 1, 2}, 1.0f, nullptr);
    ggml_tensor *k = net.rand(rng, GGML_TYPE_F16, {32, 50, 2}, 1.0f, nullptr);
    ggml_tensor *v = net.rand(rng, GGML_TYPE_F16, {32, 50, 2}, 1.0f, nullptr);
    // A count equal to k_attention_min_queries is already too many for the decode path.
    ggml_tensor *many_q = net.rand(rng, GGML_TYPE_F32, {32, velora::ops::k_attention_min_queries, 2}, 1.0f, nullptr);
    ggml_tensor *q16 = net.rand(rng, GGML_TYPE_F16, {32, 1, 2}, 1.0f, nullptr);
    ggml_tensor *k3 = net.rand(rng, GGML_TYPE_F16, {32, 50, 3}, 1.0f, nullptr);
    ggml_tensor *short_mask = net.rand(rng, GGML_TYPE_F16, {49, 1}, 1.0f, nullptr);
    const struct {
        const char *what;
        ggml_tensor *q, *k, *v, *mask;
    } refused[] = {
        {"queries enough for the sgemm attention", many_q, k, v, nullptr},
        {"an F16 q", q16, k, v, nullptr},
        {"heads that differ", q, k3, v, nullptr},
        {"a mask narrower than the keys", q, k, v, short_mask},
        {"transposed keys", q, ggml_transpose(ctx, k), v, nullptr},
    };
    for (const auto &r : refused) {
        // The predicate and the builder have to agree: inputs the first rejects must give null
        // from the second.
        EXPECT_FALSE(velora::ops::attention_decode_fits(r.q, r.k, r.v, r.mask)) << r.what;
        EXPECT_EQ(velora::ops::attention_decode(ctx, r.q, r.k, r.v, r.mask, 1.0f), nullptr) << r.what;
    }
    // The unchanged q, k and v are accepted without a mask, so each refusal above comes from the
    // one input that differs.
    EXPECT_NE(velora::ops::attention_decode(ctx, q, k, v, nullptr, 1.0f), nullptr);
}

} // namespace
