/*
 * Builds either ggml's transpose and copy or a custom graph node, whose callback later runs on
 * each thread and copies that thread's share of grid blocks.
 */
#include "common/nn/transpose_op.h"

#include <cstdint>

#include "common/nn/block_grid.h"

namespace velora {
namespace ops {

namespace {

// dst [B, A, C, D] from src [A, B, C, D].
void transpose_custom(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *src = dst->src[0];
    const int64_t a = src->ne[0], b = src->ne[1];
    const float *in = static_cast<const float *>(src->data);
    float *out = static_cast<float *>(dst->data);
    // Dimensions 2 and 3 fold into one plane count; a plane holds a * b values on both sides, so
    // one offset serves both.
    for_each_grid_block(a, b, src->ne[2] * src->ne[3], ith, nth,
                        [&](int64_t plane, int64_t i0, int64_t i1, int64_t j0, int64_t j1) {
                            const float *p = in + plane * a * b;
                            float *q = out + plane * a * b;
                            // With a = 3 and b = 2, the value at i = 2, j = 0 moves from p[2] to
                            // q[4].
                            for (int64_t i = i0; i < i1; ++i)
                                for (int64_t j = j0; j < j1; ++j)
                                    q[i * b + j] = p[j * a + i];
                        });
}

} // namespace

ggml_tensor *transposed_copy(ggml_context *ctx, ggml_tensor *x, bool host) {
    // The kernel indexes by sizes alone and ignores strides, so a non-contiguous x must go to
    // ggml.
    if (!host || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_cont(ctx, ggml_transpose(ctx, x));
    ggml_tensor *args[1] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], x->ne[2], x->ne[3], args, 1, transpose_custom,
                          GGML_N_TASKS_MAX, nullptr);
}

} // namespace ops
} // namespace velora
