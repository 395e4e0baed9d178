// A feed-forward norm scaled per delay: a decoder conditioned on a delay d applies
// rms_norm(x) x (1 + s_i(d)) x norm_i before layer i's feed-forward, where s_i is a small per-layer
// network of a sinusoidal embedding of d. The scale does not depend on the input, so it is computed
// once per delay and folded into the norm weight.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace velora {
namespace llm {

// The embedding of `delay` over `width` floats: cos(delay x f_i) for i < half, sin(delay x f_i) at
// half + i (angles in double precision), zeros beyond 2 x half, where half = inv_freq.size() (at
// most width / 2).
std::vector<float> delay_embedding(int32_t delay, const std::vector<float> &inv_freq, int32_t width);

// out_i = (1 + s_i) x norm_i for n values.
void fold_ffn_scale(const float *norm, const float *s, float *out, int64_t n);

// s = w2 · gelu_erf(w1 · t) for t [width, 1] (the per-layer delay network).
ggml_tensor *delay_scale_net(ggml_context *ctx, ggml_tensor *t, ggml_tensor *w1, ggml_tensor *w2);

} // namespace llm
} // namespace velora
