#include "common/nn/cached_attention.h"

namespace velora {
namespace ops {

ggml_tensor *cached_gqa_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *vt, ggml_tensor *mask,
                                  float scale) {
    const int64_t Dh = q->ne[0], E = q->ne[1], H = q->ne[2];
    // ggml's product broadcasts the head dimension: query head h meets key head h / (H / G).
    ggml_tensor *scores = ggml_mul_mat(ctx, k, q); // [Tk, E, H]
    ggml_tensor *probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor *mix = ggml_mul_mat(ctx, vt, probs);                     // [Dh, E, H]
    if (E > 1) mix = ggml_cont(ctx, ggml_permute(ctx, mix, 0, 2, 1, 3)); // [Dh, H, E]
    return ggml_reshape_2d(ctx, mix, Dh * H, E);
}

} // namespace ops
} // namespace velora
