// The decoder kit's separate output head (moonshine_streaming's "dec.lm_head"): given a head, the
// logits are its rows' products, not the tied embedding's; the embedding still picks the input rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/layers.h"
#include "common/moonshine_decoder/graphs.h"
#include "harness.h"

namespace {

using velora_test::MoonshineFixture;
using velora_test::MoonshineProfile;

// Raw logits of one token after the cross projection of a constant encoder output.
std::vector<float> first_logits(const velora::moonshine::MoonshineModel &m,
                                const velora::moonshine_decoder::DecoderWeights &w) {
    moonshine_test::Compute c(m);
    velora::decode::EncDecKvCache kv;
    EXPECT_TRUE(velora::decode::kv_cache_init(kv, m.plan.primary, 64, 3, 32, 2, GGML_TYPE_F32, "moonshine"));
    const velora::moonshine_decoder::DecoderConfig cfg = velora::moonshine::decoder_config(m.hparams);
    auto cross = velora::moonshine_decoder::build_cross_kv_graph(c.context(), w, cfg, kv, 3);
    EXPECT_TRUE(c.run(cross.graph, [&] { moonshine_test::set_f32(cross.encoder_out, std::vector<float>(96, 0.25f)); }));
    auto g = velora::moonshine_decoder::build_decoder_graph_kv(c.context(), w, cfg, kv, 1, 0, 3, true, true);
    EXPECT_TRUE(c.run(g.graph, [&] {
        moonshine_test::set_i32(g.token_ids, {1});
        moonshine_test::set_i32(g.pos_ids, {0});
    }));
    return moonshine_test::get_f32(g.output);
}

TEST(MoonshineDecoderKit, ASeparateHeadGivesItsOwnLogits) {
    const MoonshineFixture fx(MoonshineProfile::compact());
    moonshine_test::ModelPtr tied;
    ASSERT_EQ(moonshine_test::load_fixture(fx, {}, tied), VELORA_OK);
    // A second file whose embedding rows are the first one's in reverse order: its embedding is the head.
    std::vector<float> e = fx.values("dec.token_embd.weight");
    const size_t d = 32, rows = e.size() / d;
    std::vector<float> reversed(e.size());
    for (size_t r = 0; r < rows; ++r)
        std::copy_n(e.begin() + static_cast<std::ptrdiff_t>(r * d), d,
                    reversed.begin() + static_cast<std::ptrdiff_t>((rows - 1 - r) * d));
    MoonshineFixture::Options o;
    o.values["dec.token_embd.weight"] = reversed;
    moonshine_test::ModelPtr other;
    ASSERT_EQ(moonshine_test::load_fixture(fx, o, other), VELORA_OK);

    velora::moonshine_decoder::DecoderWeights w = velora::moonshine::decoder_weights(tied->weights);
    const std::vector<float> plain = first_logits(*tied, w);
    w.head = other->weights.token_embd;
    const std::vector<float> headed = first_logits(*tied, w);
    ASSERT_EQ(plain.size(), rows);
    ASSERT_EQ(headed.size(), rows);
    float gap = 0.0f;
    for (size_t i = 0; i < rows; ++i) {
        EXPECT_NEAR(headed[i], plain[rows - 1 - i], 1e-4f) << i;
        gap = std::max(gap, std::abs(headed[i] - plain[i]));
    }
    EXPECT_GT(gap, 1e-2f); // the reversal shows
}

} // namespace
