/*
 * Finds the index of each row's maximum with ties going to the lowest index, either in a custom
 * CPU kernel or as a chain of stock ggml operations. The kernel serves contiguous F32 input on the
 * host; the portable chain needs no custom code and so suits other backends.
 */
#include "common/nn/argmax.h"

#include <algorithm>
#include <cstdint>

namespace velora {
namespace ops {
namespace {

void argmax_rows(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *x = dst->src[0];
    const int64_t n = x->ne[0], rows = ggml_nrows(x);
    const int64_t per = (rows + nth - 1) / nth;
    // The share is rounded up, so late threads may have nothing to do: 5 rows on 4 threads give
    // 0-2, 2-4, 4-5 and 5-5. Both clamps keep the ranges inside the rows.
    const int64_t begin = std::min(rows, per * ith), end = std::min(rows, begin + per);
    auto *out = static_cast<int32_t *>(dst->data);
    for (int64_t r = begin; r < end; ++r) {
        const float *row = reinterpret_cast<const float *>(static_cast<const char *>(x->data) + r * x->nb[1]);
        int64_t best = 0;
        for (int64_t i = 1; i < n; ++i)
            if (row[i] > row[best]) best = i;
        out[r] = static_cast<int32_t>(best);
    }
}

} // namespace

ggml_tensor *argmax_lowest(ggml_context *ctx, ggml_tensor *x, bool host) {
    if (!host || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] > INT32_MAX) return ggml_argmax(ctx, x);
    ggml_tensor *args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_I32, ggml_nrows(x), 1, 1, 1, args, 1, argmax_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor *argmax_lowest_portable(ggml_context *ctx, ggml_tensor *x) {
    const int64_t n = x->ne[0], rows = ggml_nelements(x) / n;
    ggml_tensor *l = ggml_reshape_2d(ctx, x, n, rows);
    ggml_tensor *idx = ggml_argmax(ctx, l); // some maximum of each row
    // Viewing each value as a row of width 1 lets get_rows pick one element per original row,
    // which yields the maximum itself.
    ggml_tensor *mx = ggml_get_rows(ctx, ggml_reshape_3d(ctx, l, 1, n, rows), ggml_reshape_2d(ctx, idx, 1, rows));
    mx = ggml_reshape_2d(ctx, mx, 1, rows);
    ggml_tensor *below = ggml_step(ctx, ggml_neg(ctx, ggml_sub(ctx, l, mx))); // 1 below the maximum, 0 at it
    ggml_tensor *ramp = ggml_scale_bias(ctx, ggml_arange(ctx, 0.0f, static_cast<float>(n), 1.0f), -1.0f,
                                        static_cast<float>(n)); // n, n - 1, ..., 1
    // The score is the ramp at the maxima and 0 elsewhere. For the row 1, 3, 3 the ramp is 3, 2, 1
    // and the score 0, 2, 1, so index 1 wins.
    ggml_tensor *score = ggml_neg(ctx, ggml_sub(ctx, ggml_mul(ctx, below, ramp), ramp));
    return ggml_argmax(ctx, score);
}

} // namespace ops
} // namespace velora
