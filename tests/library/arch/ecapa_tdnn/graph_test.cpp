// The network graph against the double-precision host network on seeded fixtures (several
// geometries, F32 and F16 weights, the shortest clip), the host preparation of block 0's im2col
// and of the reflect indices, and the node count that the load-time check relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml.h"
#include "harness.h"
#include "reference.h"
#include "support/sched_compute.h"

namespace {

using velora::ecapa_tdnn::HParams;
using velora_test::EcapaFixture;
using velora_test::EcapaProfile;

std::vector<float> seeded_mel(int frames, int mels, uint32_t seed) {
    std::vector<float> v(static_cast<size_t>(frames) * static_cast<size_t>(mels));
    uint32_t s = seed;
    for (float &x : v) {
        s = s * 1664525u + 1013904223u;
        x = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 12.0f;
    }
    return v;
}

// The values as the model holds them: F16 storage rounds.
std::vector<float> rounded(const std::vector<float> &v, ggml_type type) {
    if (type != GGML_TYPE_F16) return v;
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v[i]));
    return out;
}

struct GraphCase {
    const char *label;
    int channels;
    std::vector<int32_t> kernels, dilations;
    uint32_t num_mels;
    ggml_type weights;
    int frames;
    double tolerance;
};

class EcapaGraphCase : public ::testing::TestWithParam<GraphCase> {};

TEST_P(EcapaGraphCase, MatchesTheHostNetwork) {
    const GraphCase &gc = GetParam();
    EcapaProfile p;
    p.channels = gc.channels;
    p.kernel_sizes = gc.kernels;
    p.dilations = gc.dilations;
    p.num_mels = gc.num_mels;
    const EcapaFixture fx(p, 11);
    EcapaFixture::Options o;
    std::map<std::string, std::vector<float>> held;
    for (const auto &t : fx.tensors()) {
        const bool matrix = t.ne.size() >= 2 && t.name != "frontend.mel_filterbank";
        if (matrix && gc.weights != GGML_TYPE_F32) o.types[t.name] = gc.weights;
        held[t.name] = rounded(fx.values(t.name), matrix ? gc.weights : GGML_TYPE_F32);
    }
    ecapa_test::ModelPtr m;
    ASSERT_EQ(ecapa_test::load_fixture(fx, o, m), VELORA_OK);
    const std::vector<float> mel = seeded_mel(gc.frames, static_cast<int>(gc.num_mels), 5);
    const auto got = ecapa_test::compute_graph(*m, mel, gc.frames);
    const auto want = ecapa_test::host_network(
        p, [&](const std::string &n) -> const std::vector<float> & { return held.at(n); }, mel, gc.frames);
    ASSERT_FALSE(got.empty());
    for (const auto &kv : want) {
        // The attention logits and block 1's tdnn1 are kept only while dumping (see the dump test).
        if ((kv.first == "enc.asp.attn_logits" || kv.first == "enc.blk.1.tdnn1.out") && got.count(kv.first) == 0)
            continue;
        SCOPED_TRACE(kv.first);
        ASSERT_EQ(got.count(kv.first), 1u);
        EXPECT_LT(ecapa_test::scaled_error(got.at(kv.first), kv.second), gc.tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, EcapaGraphCase,
    ::testing::Values(GraphCase{"published_kernels", 32, {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1}, 60, GGML_TYPE_F32, 37, 1e-4},
                      GraphCase{"shortest_clip", 32, {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1}, 60, GGML_TYPE_F32, 5, 1e-4},
                      GraphCase{"other_kernels", 16, {3, 5, 1, 3, 1}, {2, 1, 1, 3, 1}, 20, GGML_TYPE_F32, 23, 1e-4},
                      GraphCase{"f16_weights", 32, {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1}, 60, GGML_TYPE_F16, 29, 1e-3}),
    [](const ::testing::TestParamInfo<GraphCase> &info) { return std::string(info.param.label); });

TEST(EcapaHost, ReflectIndicesMirrorWithoutRepeatingTheEdge) {
    struct Case {
        int64_t frames, pad;
        std::vector<int32_t> want;
    } const cases[] = {
        {5, 4, {4, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0}},
        {6, 2, {2, 1, 0, 1, 2, 3, 4, 5, 4, 3}},
        {3, 0, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        std::vector<int32_t> got{99};
        velora::ecapa_tdnn::reflect_indices(c.frames, c.pad, got);
        EXPECT_EQ(got, c.want) << c.frames << " " << c.pad;
    }
}

// Row t of the im2col holds the mel frames t - 2 .. t + 2 (reflected) of a k=5, d=1 kernel, then
// zeros: 60 mels give 320 columns, 300 values and 20 zeros.
TEST(EcapaHost, Blk0Im2colReflectsAndPadsRows) {
    const HParams &hp = ecapa_test::tiny_model().hparams;
    ASSERT_EQ(hp.im2col_cols(), 320);
    const int frames = 6, mels = 60;
    const std::vector<float> mel = seeded_mel(frames, mels, 3);
    std::vector<float> out;
    velora::ecapa_tdnn::build_blk0_im2col(hp, mel, frames, out);
    ASSERT_EQ(out.size(), static_cast<size_t>(frames) * 320);
    const int sources[6][5] = {{2, 1, 0, 1, 2}, {1, 0, 1, 2, 3}, {0, 1, 2, 3, 4},
                               {1, 2, 3, 4, 5}, {2, 3, 4, 5, 4}, {3, 4, 5, 4, 3}};
    for (int t = 0; t < frames; ++t) {
        for (int j = 0; j < 5; ++j)
            for (int b = 0; b < mels; ++b)
                ASSERT_EQ(out[static_cast<size_t>(t * 320 + j * mels + b)],
                          mel[static_cast<size_t>(sources[t][j] * mels + b)])
                    << t << " " << j << " " << b;
        for (int col = 300; col < 320; ++col)
            EXPECT_EQ(out[static_cast<size_t>(t * 320 + col)], 0.0f);
    }
    velora::ecapa_tdnn::build_blk0_im2col(hp, mel, 0, out);
    EXPECT_TRUE(out.empty());
}

// The load-time refusal of kernel lists whose graph would overflow rests on this count.
TEST(EcapaHost, NodeCountBoundsTheBuiltGraph) {
    const std::vector<std::vector<int32_t>> kernels = {{5, 3, 3, 3, 1}, {1, 1, 1, 1, 1}, {5, 9, 7, 11, 1}};
    for (const auto &k : kernels) {
        EcapaProfile p;
        p.kernel_sizes = k;
        p.dilations = {1, 1, 1, 1, 1};
        ecapa_test::ModelPtr m;
        ASSERT_EQ(ecapa_test::load_fixture(EcapaFixture(p), {}, m), VELORA_OK);
        velora_test::SchedCompute sc(m->plan.backends, 1);
        velora::ecapa_tdnn::EcapaGraph g = velora::ecapa_tdnn::build_graph(sc.context(4u << 20), *m, 30);
        const int64_t nodes = ggml_graph_n_nodes(g.graph), bound = velora::ecapa_tdnn::graph_nodes(m->hparams);
        EXPECT_LE(nodes, bound) << k[1] << " " << k[2] << " " << k[3];
        EXPECT_GE(nodes, bound - 40) << k[1] << " " << k[2] << " " << k[3]; // the bound is not loose
        EXPECT_EQ(g.pooled->ne[0], 2 * 96); // weighted means and deviations of the 3 x 32 MFA channels
        EXPECT_EQ(g.mel_im2col->ne[0], (k[0] * 60 + 31) / 32 * 32);
    }
}

} // namespace
