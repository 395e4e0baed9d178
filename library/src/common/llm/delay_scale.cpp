/*
 * Builds the parts of a delay-conditioned feed-forward norm: a sinusoidal vector of the delay goes
 * through a two-matrix network, and the scales that come out are folded into the norm weight.
 */
#include "common/llm/delay_scale.h"

#include <algorithm>
#include <cmath>

#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"

namespace velora {
namespace llm {

std::vector<float> delay_embedding(int32_t delay, const std::vector<float> &inv_freq, int32_t width) {
    std::vector<float> t(static_cast<size_t>(std::max(width, 0)), 0.0f);
    // The smaller length wins: 3 frequencies with width 8 give half 3, so cosines fill 0-2, sines
    // 3-5, and 6-7 stay zero.
    const size_t half = std::min(inv_freq.size(), t.size() / 2);
    for (size_t i = 0; i < half; ++i) {
        const double angle = static_cast<double>(delay) * static_cast<double>(inv_freq[i]);
        t[i] = static_cast<float>(std::cos(angle));
        t[half + i] = static_cast<float>(std::sin(angle));
    }
    return t;
}

void fold_ffn_scale(const float *norm, const float *s, float *out, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        out[i] = (1.0f + s[i]) * norm[i];
}

ggml_tensor *delay_scale_net(ggml_context *ctx, ggml_tensor *t, ggml_tensor *w1, ggml_tensor *w2) {
    ggml_tensor *h = ops::mul_mat_acc32(ctx, w1, t);
    return ops::mul_mat_acc32(ctx, w2, ops::gelu_erf(ctx, h, ops::on_host(w1)));
}

} // namespace llm
} // namespace velora
