// The cross projection into the encoder-decoder cache: each layer's keys and values land in its own
// cross rows (biases added where given), the other layers' rows untouched; the rows a single-stream
// graph attends over.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/decode/cross_kv.h"
#include "ggml-cpu.h"

namespace {

using velora::decode::EncDecKvCache;

constexpr int k_d = 3, k_frames = 5, k_layers = 2;

// Reads a whole tensor back from its backend. The vector is sized in floats and the copy in bytes,
// so the two agree for F32 tensors only.
std::vector<float> values(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

TEST(CrossKv, EachLayerFillsItsOwnRowsWithBiasWhereGiven) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    EncDecKvCache cache;
    ASSERT_TRUE(velora::decode::kv_cache_init(cache, cpu, 4, k_frames, k_d, k_layers, GGML_TYPE_F32, "fam"));
    // X is the distance between layers in the cache and may be larger than the frame count, so the
    // checks below step by X and not by k_frames.
    const int X = velora::decode::cross_rows_per_layer(cache, k_frames);
    ASSERT_GE(X, k_frames);

    // With no_alloc set the context holds only the descriptions of the four tensors; their data
    // lives in wbuf, which has to exist before the values are set.
    ggml_context *wctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
    ggml_tensor *kw = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, k_d, k_d);
    ggml_tensor *vw = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, k_d, k_d);
    ggml_tensor *vb = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, k_d);
    ggml_tensor *enc = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, k_d, k_frames);
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
    // Each row of three is dotted with a frame. Frame 0 is (1, 2, 3), so its key is (1, 3, 4); its
    // value is (6, 2, -2) before the bias and (16, 22, 28) after it. Such small integers are exact
    // in F32, which lets the checks compare for equality.
    const std::vector<float> K{1, 0, 0, 0, 0, 1, 0, 2, 0}; // rows: e0, e2, 2 e1
    const std::vector<float> V{1, 1, 1, 0, 1, 0, 1, 0, -1};
    const std::vector<float> B{10, 20, 30};
    std::vector<float> E(k_d * k_frames);
    for (size_t i = 0; i < E.size(); ++i)
        E[i] = static_cast<float>(i) + 1.0f;
    ggml_backend_tensor_set(kw, K.data(), 0, ggml_nbytes(kw));
    ggml_backend_tensor_set(vw, V.data(), 0, ggml_nbytes(vw));
    ggml_backend_tensor_set(vb, B.data(), 0, ggml_nbytes(vb));
    ggml_backend_tensor_set(enc, E.data(), 0, ggml_nbytes(enc));

    ggml_context *gctx = ggml_init({1u << 20, nullptr, true});
    ggml_cgraph *gf = ggml_new_graph(gctx);
    // The keys get no bias and the values do, so both paths run in one graph.
    const velora::decode::CrossProjection p{kw, nullptr, vw, vb};
    // Only layer 1 is stored; layer 0 must stay as the cache was set up.
    velora::decode::store_cross_kv(gctx, gf, p, cache, enc, X, k_frames, 1, "", ggml_mul_mat);
    EXPECT_NE(ggml_graph_get_tensor(gf, "dec.1.cross_k.store"), nullptr);
    EXPECT_NE(ggml_graph_get_tensor(gf, "dec.1.cross_v.store"), nullptr);
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, false);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);

    const std::vector<float> ck = values(cache.cross_k), cv = values(cache.cross_v);
    for (int l = 0; l < k_layers; ++l)
        for (int t = 0; t < X; ++t)
            for (int n = 0; n < k_d; ++n) {
                // Zero is expected for all of layer 0 and for rows of layer 1 past the last frame.
                float k = 0.0f, v = 0.0f;
                if (l == 1 && t < k_frames) {
                    for (int i = 0; i < k_d; ++i) {
                        k += K[static_cast<size_t>(n * k_d + i)] * E[static_cast<size_t>(t * k_d + i)];
                        v += V[static_cast<size_t>(n * k_d + i)] * E[static_cast<size_t>(t * k_d + i)];
                    }
                    v += B[static_cast<size_t>(n)];
                }
                const size_t at = static_cast<size_t>((l * X + t) * k_d + n);
                EXPECT_EQ(ck[at], k) << l << "," << t << "," << n;
                EXPECT_EQ(cv[at], v) << l << "," << t << "," << n;
            }
    // The scheduler and the buffers were made on the backend, so they go before it.
    ggml_backend_sched_free(sched);
    ggml_free(gctx);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    cache.free();
    ggml_backend_free(cpu);
}

TEST(CrossKv, SingleStreamRowsAreTheAllocatedOnes) {
    // With nothing allocated there is no row count to take from the cache, and the requested 7
    // comes back.
    EncDecKvCache empty;
    EXPECT_FALSE(velora::decode::kv_cache_ready(empty));
    EXPECT_EQ(velora::decode::cross_rows_per_layer(empty, 7), 7);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        EncDecKvCache c;
        ASSERT_TRUE(velora::decode::kv_cache_init(c, cpu, 4, 300, k_d, k_layers, GGML_TYPE_F16, "fam"));
        EXPECT_TRUE(velora::decode::kv_cache_ready(c));
        // The 300 frames asked for were allocated as 512 rows. Asking for 10 also gives 512: the
        // answer follows the allocation, not the request.
        EXPECT_EQ(velora::decode::cross_rows_per_layer(c, 300), 512);
        EXPECT_EQ(velora::decode::cross_rows_per_layer(c, 10), 512);
    }
    ggml_backend_free(cpu);
}

} // namespace
