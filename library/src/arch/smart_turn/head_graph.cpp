// The end-of-turn head: attention pooling of the encoder frames, then a two-layer classifier with a
// layer norm, exact GELUs and a sigmoid.
#include "arch/smart_turn/smart_turn_model.h"
#include "arch/smart_turn/turn_session.h"
#include "common/nn/gelu.h"
#include "common/whisper_encoder/parts.h"
#include "ggml.h"

namespace velora {
namespace smart_turn {

using whisper_encoder::parts::linear;

ggml_tensor *build_head(ggml_context *ctx, const Model &m, ggml_tensor *e, HeadDumps &dumps) {
    const HeadWeights &h = m.head;
    const bool host = ops::on_host(h.cls0_w);
    const int64_t T = e->ne[1];
    // Pooling weights: a softmax over the frames of a one-unit projection of tanh(W e + b).
    ggml_tensor *a = ggml_tanh(ctx, linear(ctx, e, h.pool0_w, h.pool0_b)); // (pool_hidden, T)
    ggml_set_name(a, "head.pool_hidden");
    ggml_tensor *score = linear(ctx, a, h.pool2_w, h.pool2_b); // (1, T)
    ggml_tensor *p = ggml_soft_max(ctx, ggml_reshape_2d(ctx, score, T, 1));
    ggml_set_name(p, "head.pool_weights");
    dumps.pool_weights = p;
    // pooled = E^T p: the frames weighted and summed.
    ggml_tensor *pooled = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, e)), p); // (D, 1)
    ggml_set_name(pooled, "head.pooled");
    dumps.pooled = pooled;

    ggml_tensor *x = linear(ctx, pooled, h.cls0_w, h.cls0_b);
    x = ggml_norm(ctx, x, m.head_norm_eps);
    x = ggml_add(ctx, ggml_mul(ctx, x, h.cls1_w), h.cls1_b);
    x = ops::gelu_erf(ctx, x, host);
    ggml_set_name(x, "head.cls.hidden1");
    x = ops::gelu_erf(ctx, linear(ctx, x, h.cls4_w, h.cls4_b), host);
    ggml_set_name(x, "head.cls.hidden2");
    ggml_tensor *logit = linear(ctx, x, h.cls6_w, h.cls6_b);
    ggml_set_name(logit, "head.logit");
    dumps.logit = logit;
    ggml_tensor *prob = ggml_sigmoid(ctx, logit);
    ggml_set_name(prob, "head.prob");
    return prob;
}

} // namespace smart_turn
} // namespace velora
