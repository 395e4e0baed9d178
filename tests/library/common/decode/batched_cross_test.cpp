// Batched cross-attention inputs: encoder outputs packed into per-clip slots, the per-clip cross mask,
// and a batched key/value cache kept (cleared) when its sizes match and replaced when they do not.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/decode/batched_cross.h"
#include "common/decode/encdec_kv_cache.h"
#include "ggml-cpu.h"

namespace {

using velora::decode::batched_cross_mask;
using velora::decode::EncDecKvCache;
using velora::decode::kv_cache_reuse_or_init_batched;
using velora::decode::pack_encoder_outputs;

// Each slot is 3 frames of 2 values, so six floats. Clip a fills four of the first six and leaves
// two zeros, the null entry still takes a slot of its own as six zeros, and c therefore starts at
// index 12.
TEST(PackEncoderOutputs, EachClipInItsOwnSlotAndLeftOutClipsZero) {
    const std::vector<float> a = {1, 2, 3, 4};        // 2 frames x 2
    const std::vector<float> c = {5, 6, 7, 8, 9, 10}; // 3 frames x 2
    const std::vector<float> packed = pack_encoder_outputs({&a, nullptr, &c}, 2, 3);
    const std::vector<float> expected = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(packed, expected);
}

// A count above t_max opens the whole row and no more (9 of 4 gives 4), and a count of 0 leaves
// the row without an open frame.
TEST(BatchedCrossMask, RowsSeeTheirOwnFramesOnly) {
    struct Case {
        int visible;
        int open; // frames left at 0
    };
    const Case cases[] = {{2, 2}, {1, 1}, {4, 4}, {9, 4}, {0, 0}};
    std::vector<int> visible;
    for (const Case &c : cases)
        visible.push_back(c.visible);
    const int t_max = 4;
    const std::vector<float> mask = batched_cross_mask(visible, t_max);
    ASSERT_EQ(mask.size(), visible.size() * t_max);
    for (size_t k = 0; k < visible.size(); ++k) {
        for (int t = 0; t < t_max; ++t) {
            // Rows lie t_max apart whatever the clip's own count. Added to an attention score, 0
            // changes nothing and -inf takes the softmax weight to zero.
            const float v = mask[k * t_max + static_cast<size_t>(t)];
            if (t < cases[k].open)
                EXPECT_EQ(v, 0.0f) << "clip " << k << " frame " << t;
            else
                EXPECT_TRUE(std::isinf(v) && v < 0) << "clip " << k << " frame " << t;
        }
    }
}

TEST(BatchedKvCache, KeptAndClearedWhenSizesMatchReplacedOtherwise) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    EncDecKvCache kv;
    ASSERT_TRUE(kv_cache_reuse_or_init_batched(kv, cpu, 8, 5, 4, 2, 3, GGML_TYPE_F32, "test"));
    EXPECT_EQ(kv.n_seq, 3);
    EXPECT_EQ(kv.n_cross, 5);
    EXPECT_EQ(kv.n_ctx, 8);
    ggml_backend_buffer_t first = kv.buffer;
    // Bytes of 0x3f make every float about 0.75, so a buffer that was kept but not cleared would
    // show in the row read back below.
    ggml_backend_buffer_clear(kv.buffer, 0x3f);
    kv.n_past[0] = kv.n_past[1] = 4;
    kv.cross_ready = true;

    ASSERT_TRUE(kv_cache_reuse_or_init_batched(kv, cpu, 8, 5, 4, 2, 3, GGML_TYPE_F32, "test"));
    EXPECT_EQ(kv.buffer, first);
    EXPECT_EQ(kv.n_past[0], 0);
    EXPECT_EQ(kv.n_past[1], 0);
    EXPECT_FALSE(kv.cross_ready);
    std::vector<float> row(4);
    ggml_backend_tensor_get(kv.self_k, row.data(), 0, sizeof(float) * row.size());
    EXPECT_EQ(row, std::vector<float>(4, 0.0f));

    // One more cross frame is enough for a replacement. The old handle may be gone by now, so only
    // the new size and the reset position are compared.
    ASSERT_TRUE(kv_cache_reuse_or_init_batched(kv, cpu, 8, 6, 4, 2, 3, GGML_TYPE_F32, "test"));
    EXPECT_EQ(kv.n_cross, 6);
    EXPECT_EQ(kv.n_past[0], 0);
    kv.free();
    ggml_backend_free(cpu);
}

} // namespace
