// The speaker head (encoder projection, post-norm transformer blocks, ReLU, fc1, ReLU, single-speaker
// head, sigmoid) against a double-precision host reference on the compact fixture's weights.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/sortformer_core/graphs.h"
#include "harness.h"
#include "support/host_attention.h"
#include "support/sched_compute.h"

namespace {

// Observed error of the F32 graph against the double reference: about 2e-7 on the probabilities.
constexpr double k_prob_tol = 1e-5;
// Wider than the bound on the probabilities, since hidden values are not squashed. The sigmoid's
// slope is at most 1/4, so it shrinks any error it is given.
constexpr double k_hidden_tol = 1e-4;

using Mat = std::vector<double>; // frame-major: T rows of width

// Must be the fixture that compact_model was built from; otherwise the reference and the graph
// would use different weights.
const velora_test::SortformerFixture &fx() { return sortformer_test::compact_fixture(); }

// Widens the stored floats to double, so the reference starts from exactly the graph's weights and
// differs only in its arithmetic.
std::vector<double> weights(const std::string &name) {
    const std::vector<float> v = fx().values(name);
    return std::vector<double>(v.begin(), v.end());
}

// y = W x + b with W stored [in, out] (in fastest), x rows of `in`.
Mat linear(const Mat &x, int T, int in, int out, const std::string &w, const std::string &b) {
    // Each output has its own run of `in` weights: with in = 2, the weight from input 0 to output
    // 1 is W[2]. Rows of x are laid out the same way, by frame.
    const std::vector<double> W = weights(w), B = weights(b);
    Mat y(static_cast<size_t>(T) * out);
    for (int t = 0; t < T; ++t)
        for (int o = 0; o < out; ++o) {
            double s = B[static_cast<size_t>(o)];
            for (int i = 0; i < in; ++i)
                s += W[static_cast<size_t>(o) * in + i] * x[static_cast<size_t>(t) * in + i];
            y[static_cast<size_t>(t) * out + o] = s;
        }
    return y;
}

// Normalises each frame over its width, in place. The variance divides by d, and the 1e-5 sits
// inside the square root; both choices affect the result and have to agree with the graph.
void layer_norm(Mat &x, int T, int d, const std::string &w, const std::string &b) {
    const std::vector<double> W = weights(w), B = weights(b);
    for (int t = 0; t < T; ++t) {
        double *r = x.data() + static_cast<size_t>(t) * d;
        double mean = 0, var = 0;
        for (int i = 0; i < d; ++i)
            mean += r[i];
        mean /= d;
        for (int i = 0; i < d; ++i)
            var += (r[i] - mean) * (r[i] - mean);
        var /= d;
        for (int i = 0; i < d; ++i)
            r[i] = (r[i] - mean) / std::sqrt(var + 1e-5) * W[static_cast<size_t>(i)] + B[static_cast<size_t>(i)];
    }
}

// Takes its argument by value, so the caller's matrix stays unchanged and calls can be nested.
Mat relu(Mat x) {
    for (double &v : x)
        v = std::max(v, 0.0);
    return x;
}

// Post-norm order: each sublayer's input is added to its output and the sum is then normalised.
// The feed-forward part reads the output of the first norm, and that same value is its residual.
// Normalising before the addition would give different numbers from the first block on.
Mat tf_block_ref(const Mat &x, int T, int d, int heads, int ff, int layer) {
    const std::string p = "tf.blocks." + std::to_string(layer) + ".";
    // Integer division, so d must be a multiple of the number of heads.
    const int dh = d / heads;
    const Mat q = linear(x, T, d, d, p + "attn.q.weight", p + "attn.q.bias");
    const Mat k = linear(x, T, d, d, p + "attn.k.weight", p + "attn.k.bias");
    const Mat v = linear(x, T, d, d, p + "attn.v.weight", p + "attn.v.bias");
    const Mat att = velora_test::host_attention(q.data(), k.data(), v.data(), d, T, heads, dh);
    Mat y = linear(att, T, d, d, p + "attn.out.weight", p + "attn.out.bias");
    for (size_t i = 0; i < y.size(); ++i)
        y[i] += x[i];
    layer_norm(y, T, d, p + "norm_1.weight", p + "norm_1.bias");
    const Mat f = linear(relu(linear(y, T, d, ff, p + "ff.in.weight", p + "ff.in.bias")), T, ff, d, p + "ff.out.weight",
                         p + "ff.out.bias");
    for (size_t i = 0; i < y.size(); ++i)
        y[i] += f[i];
    layer_norm(y, T, d, p + "norm_2.weight", p + "norm_2.bias");
    return y;
}

TEST(SortformerGraphs, SpeakerHeadMatchesTheHostReference) {
    const auto &m = sortformer_test::compact_model();
    const auto &p = fx().profile();
    const int E = p.enc_d_model, D = p.tf_d_model, S = p.max_speakers, T = 7;
    const std::vector<float> x = velora_test::random_values(static_cast<size_t>(E) * T, 5, 1.5f);

    velora_test::SchedCompute compute(m.plan.backends, 1);
    ggml_context *ctx = compute.context();
    ggml_tensor *in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T);
    ggml_set_input(in);
    ggml_tensor *proj = nullptr, *tf = nullptr;
    ggml_tensor *out = velora::sortformer::build_speaker_head(ctx, m.hparams, m.weights, in, T, &proj, &tf);
    // Marks the transformer output as a result of its own; as a mere intermediate value its memory
    // could be reused before it is read back below.
    ggml_set_output(tf);
    ggml_set_output(out);
    ggml_cgraph *g = ggml_new_graph_custom(ctx, 4096, false);
    ggml_build_forward_expand(g, tf);
    ggml_build_forward_expand(g, out);
    // The input is written from the callback because the tensor has no storage to write to until
    // the graph has been allocated.
    ASSERT_TRUE(compute.run(g, [&] { ggml_backend_tensor_set(in, x.data(), 0, ggml_nbytes(in)); }));
    ASSERT_EQ(out->ne[0], S);
    ASSERT_EQ(out->ne[1], T);
    std::vector<float> got(static_cast<size_t>(S) * T), got_tf(static_cast<size_t>(D) * T);
    ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
    ggml_backend_tensor_get(tf, got_tf.data(), 0, ggml_nbytes(tf));

    Mat y = linear(Mat(x.begin(), x.end()), T, E, D, "diar.encoder_proj.weight", "diar.encoder_proj.bias");
    for (int l = 0; l < p.tf_layers; ++l)
        y = tf_block_ref(y, T, D, p.tf_heads, p.tf_d_ff, l);
    // The hidden values are checked before the probabilities, which tells an error in the
    // projection or the blocks from one in the final layers.
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_NEAR(got_tf[i], y[i], k_hidden_tol) << i;
    // ReLU is applied both before and after fc1. Leaving out the first would let negative
    // transformer outputs into the layer.
    const Mat h = relu(linear(relu(y), T, D, D, "diar.fc1.weight", "diar.fc1.bias"));
    const Mat logits = linear(h, T, D, S, "diar.single_spk_head.weight", "diar.single_spk_head.bias");
    // The graph returns logits already passed through the sigmoid, so the reference applies it
    // here. Both sides hold the speakers of one frame together: with S = 4, frame 2 and speaker 1
    // would be index 9.
    for (size_t i = 0; i < logits.size(); ++i)
        EXPECT_NEAR(got[i], 1.0 / (1.0 + std::exp(-logits[i])), k_prob_tol) << i;
}

} // namespace
