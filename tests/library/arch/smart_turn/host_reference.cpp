/*
 * Recomputes the network on the host with plain loops in double precision, as the expected values
 * for the ggml graph. host_forward runs the encoder (two convolutions, position table, transformer
 * blocks, final norm), pools its frames into one vector by learned weights, and passes that
 * through the classifier to a logit and probability. Data moves between steps as flat row-major
 * vectors without shape information, so each caller must pass dimensions that match the vector.
 * Weights are fetched by tensor name from the same fixture the model was loaded from.
 */
#include "host_reference.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "support/host_attention.h"

namespace smart_turn_test {
namespace {

using Rows = std::vector<double>; // row-major: rows of `width` values

// Holds a reference, so the fixture must outlive it. w() returns a fresh copy widened from float
// to double, which loses nothing; biases are kept in named locals where linear needs their
// address.
struct Net {
    const velora_test::SmartTurnFixture &fx;
    std::vector<double> w(const std::string &name) const {
        const std::vector<float> &v = fx.values(name);
        return std::vector<double>(v.begin(), v.end());
    }
};

// The exact form with erf, not the tanh approximation: gelu(1) = 0.5 * (1 + 0.6827) = 0.8413.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// y = W x + b for each of n rows; W stored (in, out) with `in` innermost.
Rows linear(const Rows &x, int64_t n, int64_t in, int64_t out, const std::vector<double> &w,
            const std::vector<double> *b) {
    Rows y(static_cast<size_t>(n * out));
    for (int64_t r = 0; r < n; ++r)
        for (int64_t o = 0; o < out; ++o) {
            // A null b means a layer without bias. With in = 3, the weight from input 2 to output
            // 1 is w[1 * 3 + 2] = w[5].
            double acc = b != nullptr ? (*b)[static_cast<size_t>(o)] : 0.0;
            for (int64_t i = 0; i < in; ++i)
                acc += w[static_cast<size_t>(o * in + i)] * x[static_cast<size_t>(r * in + i)];
            y[static_cast<size_t>(r * out + o)] = acc;
        }
    return y;
}

// Normalises each row on its own, with the variance divided by d rather than d - 1. The row {1, 3}
// has mean 2 and variance 1, so it becomes about {-1, 1} before the gain g and bias b. Because eps
// sits inside the root, a constant row gives b instead of dividing by zero.
Rows layer_norm(const Rows &x, int64_t n, int64_t d, const std::vector<double> &g, const std::vector<double> &b,
                double eps) {
    Rows y(x.size());
    for (int64_t r = 0; r < n; ++r) {
        const double *row = &x[static_cast<size_t>(r * d)];
        double mean = 0.0, var = 0.0;
        for (int64_t i = 0; i < d; ++i)
            mean += row[i];
        mean /= static_cast<double>(d);
        for (int64_t i = 0; i < d; ++i)
            var += (row[i] - mean) * (row[i] - mean);
        var /= static_cast<double>(d);
        for (int64_t i = 0; i < d; ++i)
            y[static_cast<size_t>(r * d + i)] =
                (row[i] - mean) / std::sqrt(var + eps) * g[static_cast<size_t>(i)] + b[static_cast<size_t>(i)];
    }
    return y;
}

// Kernel 3, padding 1, then GELU: (T, c_in) rows to (T_out, c_out) rows; kernel stored (3, c_in, c_out).
Rows conv_gelu(const Rows &x, int64_t t_in, int64_t c_in, int64_t c_out, int stride, const std::vector<double> &k,
               const std::vector<double> &b) {
    // For 100 input rows, stride 1 gives 99 / 1 + 1 = 100 and stride 2 gives 99 / 2 + 1 = 50, the
    // division rounding down.
    const int64_t t_out = (t_in + 2 - 3) / stride + 1;
    Rows y(static_cast<size_t>(t_out * c_out));
    for (int64_t t = 0; t < t_out; ++t)
        for (int64_t o = 0; o < c_out; ++o) {
            double acc = b[static_cast<size_t>(o)];
            for (int64_t j = 0; j < 3; ++j) {
                // Tap j = 1 is the centre. At t = 0 the first tap falls on row -1; skipping rows
                // outside the input has the effect of zero padding.
                const int64_t src = t * stride + j - 1;
                if (src < 0 || src >= t_in) continue;
                for (int64_t c = 0; c < c_in; ++c)
                    acc += k[static_cast<size_t>((o * c_in + c) * 3 + j)] * x[static_cast<size_t>(src * c_in + c)];
            }
            y[static_cast<size_t>(t * c_out + o)] = gelu(acc);
        }
    return y;
}

Rows attention(const Rows &q, const Rows &k, const Rows &v, int64_t T, int64_t D, int64_t H) {
    // D / H is the width of one head, so D must be a multiple of H.
    return velora_test::host_attention(q.data(), k.data(), v.data(), D, T, H, D / H);
}

void add_into(Rows &x, const Rows &y) {
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += y[i];
}

Rows encoder(const Net &net, const velora_test::SmartTurnProfile &p, const std::vector<float> &mel) {
    // The mel must hold 2 * positions rows of M values. The second convolution has stride 2 and
    // halves them to T, the number of rows in the position table added below.
    const int64_t M = p.num_mels, D = p.d_model, F = p.ffn_dim, frames = 2 * p.positions, T = p.positions;
    Rows x =
        conv_gelu(Rows(mel.begin(), mel.end()), frames, M, D, 1, net.w("enc.conv.0.weight"), net.w("enc.conv.0.bias"));
    x = conv_gelu(x, frames, D, D, 2, net.w("enc.conv.1.weight"), net.w("enc.conv.1.bias"));
    const std::vector<double> pos = net.w("enc.pos_emb.weight");
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += pos[i];
    for (uint32_t l = 0; l < p.n_layers; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".";
        // The norm is applied to a copy, h, while x carries the unnormalised sum through the
        // block. The second norm must come after the attention output has been added, since it
        // reads the updated x.
        const Rows h = layer_norm(x, T, D, net.w(b + "norm_attn.weight"), net.w(b + "norm_attn.bias"), 1e-5);
        const std::vector<double> qb = net.w(b + "attn.q.bias"), vb = net.w(b + "attn.v.bias");
        const std::vector<double> ob = net.w(b + "attn.out.bias");
        // Queries and values have a bias, keys have none, hence the nullptr.
        const Rows a = attention(linear(h, T, D, D, net.w(b + "attn.q.weight"), &qb),
                                 linear(h, T, D, D, net.w(b + "attn.k.weight"), nullptr),
                                 linear(h, T, D, D, net.w(b + "attn.v.weight"), &vb), T, D, p.n_heads);
        add_into(x, linear(a, T, D, D, net.w(b + "attn.out.weight"), &ob));
        const Rows g = layer_norm(x, T, D, net.w(b + "norm_ffn.weight"), net.w(b + "norm_ffn.bias"), 1e-5);
        const std::vector<double> b1 = net.w(b + "ffn.fc1.bias"), b2 = net.w(b + "ffn.fc2.bias");
        // Widens each row from D to F, applies GELU, then projects back to D so that the result
        // can be added to x.
        Rows f = linear(g, T, D, F, net.w(b + "ffn.fc1.weight"), &b1);
        for (double &v : f)
            v = gelu(v);
        add_into(x, linear(f, T, F, D, net.w(b + "ffn.fc2.weight"), &b2));
    }
    return layer_norm(x, T, D, net.w("enc.final_norm.weight"), net.w("enc.final_norm.bias"), 1e-5);
}

} // namespace

HostStages host_forward(const velora_test::SmartTurnFixture &fx, const std::vector<float> &mel_frames) {
    const velora_test::SmartTurnProfile &p = fx.profile();
    const Net net{fx};
    const int64_t T = p.positions, D = p.d_model, P = p.pool_hidden, C1 = p.cls_hidden1, C2 = p.cls_hidden2;
    HostStages out;
    out.encoder = encoder(net, p, mel_frames);
    const std::vector<double> pb0 = net.w("head.pool.0.bias"), pb2 = net.w("head.pool.2.bias");
    // Pooling scores each frame on its own: D to P values, tanh, then a single score, leaving T
    // scores in s.
    Rows a = linear(out.encoder, T, D, P, net.w("head.pool.0.weight"), &pb0);
    for (double &v : a)
        v = std::tanh(v);
    const Rows s = linear(a, T, P, 1, net.w("head.pool.2.weight"), &pb2);
    // Subtracting the largest score cancels out in the division by the sum but keeps exp from
    // overflowing. Scores 1000 and 998 become exp(0) = 1 and exp(-2) = 0.135, giving weights 0.881
    // and 0.119.
    const double top = *std::max_element(s.begin(), s.end());
    double sum = 0.0;
    out.pool_weights.resize(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t)
        sum += (out.pool_weights[static_cast<size_t>(t)] = std::exp(s[static_cast<size_t>(t)] - top));
    for (double &w : out.pool_weights)
        w /= sum;
    // Starts from zeros because the loop accumulates: the result is the average of the T encoder
    // rows under the pooling weights.
    out.pooled.assign(static_cast<size_t>(D), 0.0);
    for (int64_t t = 0; t < T; ++t)
        for (int64_t d = 0; d < D; ++d)
            out.pooled[static_cast<size_t>(d)] +=
                out.pool_weights[static_cast<size_t>(t)] * out.encoder[static_cast<size_t>(t * D + d)];
    const std::vector<double> cb0 = net.w("head.cls.0.bias"), cb4 = net.w("head.cls.4.bias");
    const std::vector<double> cb6 = net.w("head.cls.6.bias");
    // From here the data is a single row, so n is 1. The first hidden layer is normalised before
    // its GELU; the second has no norm.
    Rows h = layer_norm(linear(out.pooled, 1, D, C1, net.w("head.cls.0.weight"), &cb0), 1, C1,
                        net.w("head.cls.1.weight"), net.w("head.cls.1.bias"), 1e-5);
    for (double &v : h)
        v = gelu(v);
    h = linear(h, 1, C1, C2, net.w("head.cls.4.weight"), &cb4);
    for (double &v : h)
        v = gelu(v);
    out.logit = linear(h, 1, C2, 1, net.w("head.cls.6.weight"), &cb6)[0];
    // The sigmoid of the logit: 0 gives 0.5, 2 gives about 0.881.
    out.prob = 1.0 / (1.0 + std::exp(-out.logit));
    return out;
}

} // namespace smart_turn_test
