// The step graph of one chunk against a double-precision host reference of the same arithmetic
// (pre-encode, rotary self-attention over cache, FIFO and window, the sub-pixel head), in both
// attention forms and with and without previous frames. Tolerance: 2e-4 on probabilities and 1e-3
// on embeddings, well above float rounding over two blocks and far below any wrong operation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/nemotron3_diar/step_graph.h"
#include "fixtures/gguf_fixture.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/host_attention.h"

namespace {

using velora::nemotron3_diar::Nemotron3DiarModel;
using velora::nemotron3_diar::StepGraph;
using Mat = std::vector<double>; // column-major: column t holds one frame

// The buffer holds one float per element, so the tensor must be stored as 32-bit floats for
// ggml_nbytes to match its size. Reading through the backend call rather than the data pointer
// also works when the weights are not in host memory.
std::vector<double> weights_of(const ggml_tensor *t) {
    std::vector<float> f(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, f.data(), 0, ggml_nbytes(t));
    return std::vector<double>(f.begin(), f.end());
}

// y[:, t] = W x[:, t] (+ b); W stored [in, out], in fastest.
Mat linear(const ggml_tensor *w, const ggml_tensor *b, const Mat &x, int64_t in, int64_t T) {
    const std::vector<double> W = weights_of(w), B = b != nullptr ? weights_of(b) : std::vector<double>{};
    const int64_t out = w->ne[1];
    Mat y(static_cast<size_t>(out * T));
    for (int64_t t = 0; t < T; ++t)
        for (int64_t o = 0; o < out; ++o) {
            // A null b leaves B empty, and the sum then starts at zero. Row o of the weights
            // begins at o * in, so with in = 3 output 1 uses W[3] to W[5].
            double s = B.empty() ? 0.0 : B[static_cast<size_t>(o)];
            for (int64_t i = 0; i < in; ++i)
                s += W[static_cast<size_t>(o * in + i)] * x[static_cast<size_t>(t * in + i)];
            y[static_cast<size_t>(t * out + o)] = s;
        }
    return y;
}

// Normalises each frame on its own over its D values. The variance divides by D, not D - 1, and
// eps is added inside the square root; both must agree with the graph's norm. A frame of equal
// values has a zero numerator and comes out as the bias b.
Mat layer_norm(const Mat &x, const ggml_tensor *w, const ggml_tensor *b, int64_t D, int64_t T, double eps) {
    const std::vector<double> W = weights_of(w), B = weights_of(b);
    Mat y(x.size());
    for (int64_t t = 0; t < T; ++t) {
        double mean = 0.0, var = 0.0;
        for (int64_t i = 0; i < D; ++i)
            mean += x[static_cast<size_t>(t * D + i)];
        mean /= static_cast<double>(D);
        for (int64_t i = 0; i < D; ++i)
            var += std::pow(x[static_cast<size_t>(t * D + i)] - mean, 2);
        var /= static_cast<double>(D);
        for (int64_t i = 0; i < D; ++i)
            y[static_cast<size_t>(t * D + i)] =
                (x[static_cast<size_t>(t * D + i)] - mean) / std::sqrt(var + eps) * W[static_cast<size_t>(i)] +
                B[static_cast<size_t>(i)];
    }
    return y;
}

// Rotates the first half of each head against its second half (NEOX pairing) at position t.
void rotate(double *v, int64_t hd, int64_t t, double base) {
    // Value i pairs with i + hd / 2, so a head of 8 has the pairs (0,4), (1,5), (2,6) and (3,7),
    // and hd must be even. Pair 0 turns by t radians and later pairs turn more slowly for a base
    // above 1. Position 0 leaves the head unchanged.
    for (int64_t i = 0; i < hd / 2; ++i) {
        const double theta = static_cast<double>(t) * std::pow(base, -2.0 * static_cast<double>(i) / hd);
        const double a = v[i], b = v[i + hd / 2];
        v[i] = a * std::cos(theta) - b * std::sin(theta);
        v[i + hd / 2] = a * std::sin(theta) + b * std::cos(theta);
    }
}

// The two results cover different spans: pre has only the frames of the new chunk, while probs has
// U rows for each of the T = t_enc + p frames, previous ones included.
struct Reference {
    Mat pre;   // [D, T_enc]
    Mat probs; // [S, U T]
};

// Recomputes the step in double precision straight from the model's weights, without using any
// ggml operation, so an error in the graph's wiring cannot repeat itself here. Only the attention
// sum is delegated, to host_attention.
Reference reference(const Nemotron3DiarModel &m, const Mat &mel, const Mat &prev, int64_t t_enc, int64_t p) {
    const auto &hp = m.hparams;
    const auto &w = m.weights;
    const int64_t D = hp.d_model, F = hp.d_ff, H = hp.head_d_model, U = hp.upsample_factor, T = t_enc + p;
    const int64_t nh = hp.n_heads, hd = D / nh;
    Reference r;
    r.pre = linear(w.pre_encode_w, nullptr, mel, static_cast<int64_t>(hp.feat_in) * hp.subsampling_factor, t_enc);
    // Previous frames come first and take positions 0 to p - 1; the new chunk starts at position
    // p. The join happens before the embedding norm, so prev must hold embeddings of the same kind
    // as r.pre, not yet normalised.
    Mat x = prev;
    x.insert(x.end(), r.pre.begin(), r.pre.end());
    x = layer_norm(x, w.embed_norm_w, w.embed_norm_b, D, T, hp.layer_norm_eps);
    for (const auto &b : w.blocks) {
        Mat qkv = linear(b.qkv_w, nullptr, layer_norm(x, b.norm_1_w, b.norm_1_b, D, T, hp.layer_norm_eps), D, T);
        // A column of qkv holds D query values, then D key values, then D value values. Counting 2
        // * nh heads rotates queries and keys and stops before the values. With nh = 2 and hd = 4
        // the heads start at 0, 4, 8 and 12, and the values from 16 on stay as they are.
        for (int64_t t = 0; t < T; ++t)
            for (int64_t h = 0; h < 2 * nh; ++h)
                rotate(&qkv[static_cast<size_t>(t * 3 * D + h * hd)], hd, t, hp.rope_base);
        // The three pointers start at the first frame's query, key and value; the stride of 3 * D
        // steps from one frame to the next in the joint matrix.
        const Mat att = velora_test::host_attention(qkv.data(), qkv.data() + D, qkv.data() + 2 * D, 3 * D, T, nh, hd);
        const Mat o = linear(b.out_w, b.out_b, att, D, T);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += o[i];
        Mat f = linear(b.ff_in_w, b.ff_in_b, layer_norm(x, b.norm_2_w, b.norm_2_b, D, T, hp.layer_norm_eps), D, T);
        // This is the exact GELU through erf. The tanh approximation would give slightly different
        // values.
        for (double &v : f)
            v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        const Mat g = linear(b.ff_out_w, b.ff_out_b, f, F, T);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += g[i];
    }
    const Mat e = linear(w.encoder_proj_w, w.encoder_proj_b,
                         layer_norm(x, w.final_norm_w, w.final_norm_b, D, T, hp.layer_norm_eps), D, T);
    const std::vector<double> K = weights_of(w.upsample_conv_w), KB = weights_of(w.upsample_conv_b);
    Mat rows(static_cast<size_t>(H * U * T)); // U rows of H per frame
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < U * H; ++c) {
            double s = KB[static_cast<size_t>(c)];
            for (int64_t ic = 0; ic < H; ++ic)
                for (int64_t k = 0; k < 3; ++k) {
                    // The kernel of three taps is centred on frame t. Skipping neighbours outside
                    // 0 to T - 1 equals padding with one zero frame at each end, which keeps the
                    // output at T frames.
                    const int64_t src = t + k - 1;
                    if (src < 0 || src >= T) continue;
                    s += K[static_cast<size_t>((c * H + ic) * 3 + k)] * e[static_cast<size_t>(src * H + ic)];
                }
            // Sub-pixel step: the U * H channels of a frame become U consecutive rows of H values.
            // With U = 2 and H = 4, channel 6 of frame 2 lands in row 5, column 2. The clamp at
            // zero is the ReLU that comes before fc1.
            rows[static_cast<size_t>((t * U + c / H) * H + c % H)] = std::max(s, 0.0);
        }
    Mat u = linear(w.fc1_w, w.fc1_b, rows, H, U * T);
    for (double &v : u)
        v = std::max(v, 0.0);
    r.probs = linear(w.head_w, w.head_b, u, H, U * T);
    for (double &v : r.probs)
        v = 1.0 / (1.0 + std::exp(-v));
    return r;
}

// Runs the graph and the reference on the same seeded inputs and compares both outputs. The ASSERT
// macros leave only this helper, so the caller's loop goes on to its next case after a failure.
void compare(const Nemotron3DiarModel &m, int64_t t_enc, int64_t p, bool flash) {
    const auto &hp = m.hparams;
    const int64_t D = hp.d_model, in = static_cast<int64_t>(hp.feat_in) * hp.subsampling_factor;
    const int64_t T = t_enc + p, S = hp.max_speakers, U = hp.upsample_factor;
    const std::vector<float> mel = velora_test::random_values(static_cast<size_t>(in * t_enc), 5, 2.0f);
    const std::vector<float> prev = velora_test::random_values(static_cast<size_t>(D * p), 6, 1.0f);
    auto s = nemotron3_test::new_session(m);
    StepGraph g;
    ASSERT_EQ(build_step_graph(*s, m, static_cast<int32_t>(t_enc), static_cast<int32_t>(p), flash, false, g),
              VELORA_OK);
    // Without previous frames the graph must have no such input at all, which is why prev is set
    // only for p > 0 below.
    EXPECT_EQ(g.prev_in == nullptr, p == 0);
    velora::graph_exec::set_input_f32(g.mel_in, mel);
    if (p > 0) velora::graph_exec::set_input_f32(g.prev_in, prev);
    // Positions run through previous and new frames without a restart, matching the t that the
    // reference passes to rotate.
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int64_t i = 0; i < T; ++i)
        pos[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    velora::graph_exec::set_input_i32(g.positions, pos);
    ASSERT_EQ(velora::graph_exec::compute_graph(*s, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> pre, probs;
    velora::graph_exec::read_f32(g.pre, 0, D * t_enc, pre);
    velora::graph_exec::read_f32(g.probs, 0, S * U * T, probs);
    const Reference r = reference(m, Mat(mel.begin(), mel.end()), Mat(prev.begin(), prev.end()), t_enc, p);
    // The embeddings are checked before the probabilities, so a fault in the pre-encode step is
    // reported there and not as a wrong probability.
    for (size_t i = 0; i < pre.size(); ++i)
        ASSERT_NEAR(pre[i], r.pre[i], 1e-3) << i;
    double spread = 0.0;
    for (size_t i = 0; i < probs.size(); ++i) {
        ASSERT_NEAR(probs[i], r.probs[i], 2e-4) << "row " << i / S << " speaker " << i % S;
        // Index i % S is the same speaker in row 0, so spread is the largest distance of a row
        // from the first one.
        spread = std::max(spread, std::fabs(r.probs[i] - r.probs[i % S]));
    }
    EXPECT_GT(spread, 1e-3); // the rows differ, so a misplaced row would show
    s->release_scratch();
}

TEST(Nemotron3StepGraph, MatchesTheHostReference) {
    // Neutral head biases, so that the probabilities move with the input.
    velora_test::Nemotron3Profile p = velora_test::Nemotron3Profile::compact();
    p.head_bias = {0.0f, 0.2f, -0.2f, 0.1f};
    nemotron3_test::ModelPtr m;
    ASSERT_EQ(nemotron3_test::load_fixture(velora_test::Nemotron3Fixture(p), {}, m), VELORA_OK);
    struct Case {
        int64_t t_enc, p;
        bool flash;
    };
    // The cases cover no previous frames, more previous than new frames (7 against 4), and a chunk
    // of a single frame. The first two shapes run in both attention forms.
    const Case cases[] = {{5, 0, false}, {5, 0, true}, {4, 7, false}, {4, 7, true}, {1, 3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "T_enc " << c.t_enc << " P " << c.p << " flash " << c.flash);
        compare(*m, c.t_enc, c.p, c.flash);
    }
}

} // namespace
