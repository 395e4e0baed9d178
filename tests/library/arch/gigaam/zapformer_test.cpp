// The zapformer's rotation tables: F16-rounded sines and cosines in 2 x 2 blocks per pair, one matrix
// per position.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/gigaam/encoder_graph.h"
#include "ggml.h"

namespace {

TEST(GigaamZapformer, RotationTablesCarryF16RoundedAngles) {
    velora::gigaam::GigaamHParams hp;
    hp.rope_base = 10000.0f;
    velora::gigaam::ZapformerStageHParams s;
    s.qdim = 4;
    hp.stages = {s};
    const std::vector<float> t = velora::gigaam::zapformer_rope_tables(hp, 3);
    ASSERT_EQ(t.size(), 4u * 4u * 3u);
    bool any_rounded = false;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 2; ++i) {
            // With qdim 4, pair 0 turns by 1 radian per position and pair 1 by 1 / 10000^(2/4) =
            // 0.01.
            const float inv = 1.0f / std::pow(10000.0f, static_cast<float>(2 * i) / 4.0f);
            const float c32 = std::cos(static_cast<float>(j) * inv), s32 = std::sin(static_cast<float>(j) * inv);
            const float c = ggml_fp16_to_fp32(ggml_fp32_to_fp16(c32)), sn = ggml_fp16_to_fp32(ggml_fp32_to_fp16(s32));
            // Each position owns 16 floats, read as four rows of four. Pair 1 fills elements 10,
            // 11, 14 and 15.
            const float *m = t.data() + j * 16;
            EXPECT_EQ(m[(2 * i) * 4 + 2 * i], c);
            EXPECT_EQ(m[(2 * i) * 4 + 2 * i + 1], -sn);
            EXPECT_EQ(m[(2 * i + 1) * 4 + 2 * i], sn);
            EXPECT_EQ(m[(2 * i + 1) * 4 + 2 * i + 1], c);
            EXPECT_EQ(m[(2 * i) * 4 + (2 * (1 - i))], 0.0f); // other pairs stay apart
            any_rounded = any_rounded || c != c32 || sn != s32;
        }
    // Rounding must change at least one value, or the exact comparisons would also pass for
    // unrounded tables. Position 0 cannot show it, since 1 and 0 are exact in F16.
    EXPECT_TRUE(any_rounded);
}

} // namespace
