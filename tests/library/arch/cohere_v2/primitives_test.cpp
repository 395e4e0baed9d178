// The graphs' distinctive operations against torch's own operators (tests/reference/cohere_v2/
// primitives/, written by tools/reference/cohere_v2/primitives.py): RMS norm, rotate-half rotary
// positions from the host tables, SwiGLU split and packed, grouped-query attention over a transposed
// value cache, the convolution module's depthwise correlation, and the boundary head's one-group
// norm, exact GELU and dilated convolution in both formulations.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "arch/cohere_v2/encoder_graph.h"
#include "common/nn/cached_attention.h"
#include "common/nn/graph_ops.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/reference_case.h"

namespace {

constexpr double k_tol = 2e-5;

std::vector<float> golden(const std::string &name) {
    std::ifstream f(velora_test::reference_file("cohere_v2", "primitives/" + name + ".f32"), std::ios::binary);
    std::vector<float> v;
    float x;
    while (f.read(reinterpret_cast<char *>(&x), sizeof x))
        v.push_back(x);
    return v;
}

// Builds a graph over inputs given as (shape, values), computes it on the CPU and returns the output.
class Graph {
  public:
    Graph() {
        ggml_init_params ip{64u << 20, nullptr, false};
        ctx_ = ggml_init(ip);
    }
    ~Graph() { ggml_free(ctx_); }
    ggml_context *ctx() { return ctx_; }
    ggml_tensor *input(std::vector<int64_t> ne, const std::vector<float> &v) {
        ne.resize(4, 1);
        ggml_tensor *t = ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
        EXPECT_EQ(static_cast<size_t>(ggml_nelements(t)), v.size());
        std::copy(v.begin(), v.end(), static_cast<float *>(t->data));
        return t;
    }
    std::vector<float> run(ggml_tensor *out) {
        out = ggml_cont(ctx_, out);
        ggml_cgraph *g = ggml_new_graph_custom(ctx_, 4096, false);
        ggml_build_forward_expand(g, out);
        ggml_graph_compute_with_ctx(ctx_, g, 1);
        const float *p = static_cast<const float *>(out->data);
        return std::vector<float>(p, p + ggml_nelements(out));
    }

  private:
    ggml_context *ctx_;
};

TEST(CohereV2Primitives, RmsNorm) {
    Graph g;
    ggml_tensor *x = g.input({8, 5}, golden("rms.x"));
    ggml_tensor *w = g.input({8}, golden("rms.w"));
    const auto out = g.run(ggml_mul(g.ctx(), ggml_rms_norm(g.ctx(), x, 1e-5f), w));
    EXPECT_LT(velora_test::max_scaled_error(out, golden("rms.out")), k_tol);
}

TEST(CohereV2Primitives, RotateHalfRopeFromHostTables) {
    Graph g;
    std::vector<float> c, s;
    velora::cohere_v2::rope_tables(10000.0f, 8, 3, 5, c, s);
    ggml_tensor *x = g.input({8, 2, 5}, golden("rope.x"));
    ggml_tensor *ct = g.input({8, 1, 5}, c), *st = g.input({8, 1, 5}, s);
    const auto out = g.run(velora::cohere_v2::rope_rotate_half(g.ctx(), x, ct, st));
    EXPECT_LT(velora_test::max_scaled_error(out, golden("rope.out")), k_tol);
}

TEST(CohereV2Primitives, ExtendedRopeMatchesHostTables) {
    Graph g;
    ggml_tensor *x = g.input({8, 2, 5}, golden("rope.x"));
    ggml_tensor *pos = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, 5);
    for (int i = 0; i < 5; ++i)
        static_cast<int32_t *>(pos->data)[i] = 3 + i;
    const auto out = g.run(
        ggml_rope_ext(g.ctx(), x, pos, nullptr, 8, GGML_ROPE_TYPE_NEOX, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f));
    EXPECT_LT(velora_test::max_scaled_error(out, golden("rope.out")), 1e-5);
}

TEST(CohereV2Primitives, RopeTablesStartAtIdentity) {
    std::vector<float> c, s;
    velora::cohere_v2::rope_tables(10000.0f, 8, 0, 2, c, s);
    ASSERT_EQ(c.size(), 16u);
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(c[static_cast<size_t>(j)], 1.0f);
        EXPECT_EQ(s[static_cast<size_t>(j)], 0.0f);
    }
    EXPECT_EQ(c[8], c[12]); // the half repeated
}

TEST(CohereV2Primitives, SwigluSplitAndPacked) {
    Graph g;
    ggml_tensor *x = g.input({8, 3}, golden("swiglu.x"));
    const auto wg = golden("swiglu.wg"), wu = golden("swiglu.wu");
    std::vector<float> both(wg);
    both.insert(both.end(), wu.begin(), wu.end());
    ggml_tensor *tg = g.input({8, 12}, wg), *tu = g.input({8, 12}, wu), *tb = g.input({8, 24}, both);
    const auto split = g.run(ggml_swiglu_split(g.ctx(), ggml_mul_mat(g.ctx(), tg, x), ggml_mul_mat(g.ctx(), tu, x)));
    const auto packed = g.run(ggml_swiglu(g.ctx(), ggml_mul_mat(g.ctx(), tb, x)));
    EXPECT_LT(velora_test::max_scaled_error(split, golden("swiglu.out")), k_tol);
    EXPECT_LT(velora_test::max_scaled_error(packed, golden("swiglu.out")), k_tol);
}

TEST(CohereV2Primitives, GroupedQueryAttentionOverTransposedValues) {
    Graph g;
    // torch: q [1, H 4, E 3, Dh 4], k and v [1, G 2, Tk 6, Dh 4]; ggml: q [Dh, E, H], k [Dh, Tk, G].
    ggml_tensor *q = g.input({4, 3, 4}, golden("gqa.q"));
    ggml_tensor *k = g.input({4, 6, 2}, golden("gqa.k"));
    ggml_tensor *v = g.input({4, 6, 2}, golden("gqa.v"));
    ggml_tensor *vt = ggml_cont(g.ctx(), ggml_permute(g.ctx(), v, 1, 0, 2, 3)); // [Tk, Dh, G]
    std::vector<float> mask(6 * 3, 0.0f);
    for (int i = 0; i < 3; ++i)
        for (int j = 3 + i + 1; j < 6; ++j)
            mask[static_cast<size_t>(i * 6 + j)] = -INFINITY;
    ggml_tensor *m = g.input({6, 3}, mask);
    const auto out = g.run(velora::ops::cached_gqa_attention(g.ctx(), q, k, vt, m, 0.5f)); // [Dh x H, E]
    // torch's result is [1, H, E, Dh]; ours holds token e's heads side by side.
    const auto ref = golden("gqa.out");
    std::vector<float> ours(ref.size());
    for (int h = 0; h < 4; ++h)
        for (int e = 0; e < 3; ++e)
            for (int d = 0; d < 4; ++d)
                ours[static_cast<size_t>((h * 3 + e) * 4 + d)] = out[static_cast<size_t>(e * 16 + h * 4 + d)];
    EXPECT_LT(velora_test::max_scaled_error(ours, ref), k_tol);
}

TEST(CohereV2Primitives, DepthwiseCorrelationAsStateSpaceConvolution) {
    Graph g;
    ggml_tensor *x = g.input({9, 6}, golden("dw.x"));    // [T, C]
    ggml_tensor *kern = g.input({5, 6}, golden("dw.k")); // [K, C]
    ggml_tensor *padded = ggml_pad_ext(g.ctx(), x, 2, 2, 0, 0, 0, 0, 0, 0);
    ggml_tensor *y = ggml_ssm_conv(g.ctx(), ggml_reshape_3d(g.ctx(), padded, 13, 6, 1), kern); // [C, T]
    const auto out = g.run(ggml_transpose(g.ctx(), ggml_reshape_2d(g.ctx(), y, 6, 9)));
    EXPECT_LT(velora_test::max_scaled_error(out, golden("dw.out")), k_tol);
}

TEST(CohereV2Primitives, BoundaryNormGeluAndDilatedConvolutionBothWays) {
    for (bool taps : {false, true}) {
        Graph g;
        ggml_context *c = g.ctx();
        // torch z [1, C 4, T 10] is ggml [T, C]; the head works on [C, T].
        ggml_tensor *zt = g.input({10, 4}, golden("wbh.z"));
        ggml_tensor *z = ggml_cont(c, ggml_transpose(c, zt));
        ggml_tensor *n;
        if (taps) {
            const float inv = 1.0f / 40.0f;
            ggml_tensor *cen = ggml_sub(c, z, ggml_scale(c, ggml_sum(c, z), inv));
            n = ggml_div(c, cen, ggml_sqrt(c, ggml_scale_bias(c, ggml_sum(c, ggml_sqr(c, cen)), inv, 1e-5f)));
        } else {
            n = ggml_group_norm(c, z, 1, 1e-5f);
        }
        n = ggml_add(c, ggml_mul(c, n, g.input({4}, golden("wbh.gw"))), g.input({4}, golden("wbh.gb")));
        const auto norm = g.run(ggml_transpose(c, n));
        EXPECT_LT(velora_test::max_scaled_error(norm, golden("wbh.norm")), k_tol) << "taps " << taps;
        // torch kernel [out 4, in 4, K 3] is ggml [K, in, out].
        ggml_tensor *k = g.input({3, 4, 4}, golden("wbh.ck"));
        ggml_tensor *y;
        if (taps) {
            y = velora::cohere_v2::conv1d_taps(c, k, n, 2, 2);
        } else {
            ggml_tensor *xt = ggml_reshape_3d(c, ggml_cont(c, ggml_transpose(c, n)), 10, 4, 1);
            ggml_tensor *r = velora::ops::conv_1d_f32(c, k, xt, 1, 2, 2);
            y = ggml_cont(c, ggml_transpose(c, ggml_reshape_2d(c, r, 10, 4)));
        }
        y = ggml_gelu_erf(c, ggml_add(c, y, g.input({4}, golden("wbh.cb"))));
        const auto out = g.run(ggml_transpose(c, y));
        EXPECT_LT(velora_test::max_scaled_error(out, golden("wbh.out")), k_tol) << "taps " << taps;
    }
}

} // namespace
