#include "common/nn/transpose_op.h"

#include <algorithm>
#include <cstdint>

namespace velora {
namespace ops {

namespace {

constexpr int64_t k_block = 32;

// dst [B, A, C, D] from src [A, B, C, D]; the blocks of all planes are shared out over the threads.
void transpose_custom(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *src = dst->src[0];
    const int64_t a = src->ne[0], b = src->ne[1], planes = src->ne[2] * src->ne[3];
    const int64_t blocks_a = (a + k_block - 1) / k_block, blocks_b = (b + k_block - 1) / k_block;
    const int64_t per_plane = blocks_a * blocks_b, items = planes * per_plane;
    const float *in = static_cast<const float *>(src->data);
    float *out = static_cast<float *>(dst->data);
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t plane = item / per_plane, block = item % per_plane;
        const int64_t i0 = block / blocks_b * k_block, j0 = block % blocks_b * k_block;
        const int64_t i1 = std::min(a, i0 + k_block), j1 = std::min(b, j0 + k_block);
        const float *p = in + plane * a * b;
        float *q = out + plane * a * b;
        for (int64_t i = i0; i < i1; ++i)
            for (int64_t j = j0; j < j1; ++j)
                q[i * b + j] = p[j * a + i];
    }
}

} // namespace

ggml_tensor *transposed_copy(ggml_context *ctx, ggml_tensor *x, bool host) {
    if (!host || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_cont(ctx, ggml_transpose(ctx, x));
    ggml_tensor *args[1] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], x->ne[2], x->ne[3], args, 1, transpose_custom,
                          GGML_N_TASKS_MAX, nullptr);
}

} // namespace ops
} // namespace velora
