// The encoder-decoder KV cache growing on demand: self rows keep their positions in every layer,
// cross rows and positions are kept, a batched cache does not grow.
#include <gtest/gtest.h>

#include <vector>

#include "common/decode/encdec_kv_cache.h"
#include "ggml-cpu.h"
#include "support/log_capture.h"

namespace {

using velora::decode::EncDecKvCache;

constexpr int k_d = 3, k_layers = 2;

std::vector<float> values(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Every element gets its own number, so a row copied to the wrong place is noticed. The self keys
// hold 0 to 23 and the self values 100 to 123, which also tells the two tensors apart.
void fill(ggml_tensor *t, float base) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = base + static_cast<float>(i);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

TEST(EncDecKvCache, GrowsKeepingEveryLayersRows) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        EncDecKvCache c;
        ASSERT_TRUE(velora::decode::kv_cache_init(c, cpu, 4, 5, k_d, k_layers, GGML_TYPE_F32, "fam"));
        fill(c.self_k, 0.0f);
        fill(c.self_v, 100.0f);
        fill(c.cross_k, 1000.0f);
        c.n_past[0] = c.n_past[1] = 4;
        c.cross_ready = true;
        const std::vector<float> cross = values(c.cross_k);

        // A request below the present size succeeds and does not shrink the cache.
        ASSERT_TRUE(velora::decode::kv_cache_grow(c, cpu, 3, k_d, k_layers, "fam")); // already holds 3
        EXPECT_EQ(c.n_ctx, 4);
        ASSERT_TRUE(velora::decode::kv_cache_grow(c, cpu, 10, k_d, k_layers, "fam"));
        EXPECT_EQ(c.n_ctx, 10);
        EXPECT_EQ(c.n_cross, 5);
        EXPECT_EQ(c.n_past[0], 4);
        EXPECT_TRUE(c.cross_ready);
        // Growth concerns the self rows alone; the cross rows must survive it, since cross_ready
        // stays true and vouches for them.
        EXPECT_EQ(values(c.cross_k), cross);
        const std::vector<float> k = values(c.self_k), v = values(c.self_v);
        ASSERT_EQ(k.size(), static_cast<size_t>(k_layers * 10 * k_d));
        for (int l = 0; l < k_layers; ++l)
            for (int p = 0; p < 10; ++p)
                for (int i = 0; i < k_d; ++i) {
                    // The layer stride changes from 4 to 10 positions, so rows cannot be carried
                    // over as one flat copy. The first row of layer 1 moves from element 12 to
                    // element 30; left at 12 it would read as position 4 of layer 0. Positions 4
                    // to 9 are new and must be zero.
                    const size_t at = static_cast<size_t>((l * 10 + p) * k_d + i);
                    const float old = static_cast<float>((l * 4 + p) * k_d + i);
                    EXPECT_EQ(k[at], p < 4 ? old : 0.0f) << l << "," << p << "," << i;
                    EXPECT_EQ(v[at], p < 4 ? old + 100.0f : 0.0f) << l << "," << p << "," << i;
                }
    }
    {
        EncDecKvCache b;
        ASSERT_TRUE(velora::decode::kv_cache_init_batched(b, cpu, 4, 5, k_d, k_layers, 2, GGML_TYPE_F16, "fam"));
        velora_test::LogCapture log;
        // A refused growth reports an error and leaves the cache at its old size.
        EXPECT_FALSE(velora::decode::kv_cache_grow(b, cpu, 8, k_d, k_layers, "fam"));
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam kv_cache: only a single-stream cache grows"));
        EXPECT_EQ(b.n_ctx, 4);
    }
    ggml_backend_free(cpu);
}

} // namespace
