/*
 * Splits q, k and v into heads, keeps the windows as the outermost dimension through a single
 * attention call, then joins the heads again.
 */
#include "common/nn/window_attention.h"

#include "common/nn/attention.h"

namespace velora {
namespace ops {

ggml_tensor *window_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int heads, int d,
                              const char *name) {
    auto split = [&](ggml_tensor *t) {
        // The reshape needs contiguous data, hence the copy first.
        t = ggml_reshape_4d(ctx, ggml_cont(ctx, t), d, heads, t->ne[1], t->ne[2]);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); // [d, rows, heads, n_w]
    };
    const int64_t n_q = q->ne[1], n_w = q->ne[2];
    const AttentionParams p = attention_params(d, nullptr, false, false, name);
    ggml_tensor *att = attention(ctx, split(q), split(k), split(v), p); // [d, heads, n_q, n_w]
    // Heads already sit next to d, so a reshape joins them without a permute: 8 heads of 64 give
    // 512.
    return ggml_reshape_3d(ctx, att, int64_t{heads} * d, n_q, n_w);
}

} // namespace ops
} // namespace velora
