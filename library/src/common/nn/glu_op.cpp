/*
 * Builds ggml custom nodes that multiply the first half of a tensor's channels by the sigmoid of
 * the second half, with kernels that split the work by thread index. The builders check type and
 * shape while the graph is made and return null when the kernels' pointer arithmetic would not
 * fit, so a caller needs another route ready. The two block-wise builders pass views of x through
 * the caller's expansion and chain the results: each later node works in place on the one before,
 * so the last node returned depends on every block.
 */
#include "common/nn/glu_op.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/nn/block_grid.h"
#include "common/nn/fan_out.h"
#include "common/nn/fast_exp.h"

namespace velora {
namespace ops {

namespace {

// dst [T, D, B] from src[0] h [2 D, T, B].
void glu_transposed_custom(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *h = dst->src[0];
    const int64_t two_d = h->ne[0], d = two_d / 2, t = h->ne[1];
    const float *in = static_cast<const float *>(h->data);
    float *out = static_cast<float *>(dst->data);
    for_each_grid_block(d, t, h->ne[2] * h->ne[3], ith, nth,
                        [&](int64_t b, int64_t c0, int64_t c1, int64_t t0, int64_t t1) {
                            const float *src = in + b * two_d * t;
                            float *y = out + b * d * t;
                            // The source steps two_d floats per frame, the output t floats per
                            // channel. With D = 2 and T = 3, c = 1 and j = 2 read src[9] and its
                            // gate src[11] and write y[5].
                            for (int64_t c = c0; c < c1; ++c)
                                for (int64_t j = t0; j < t1; ++j)
                                    y[c * t + j] = src[j * two_d + c] * sigmoid(src[j * two_d + d + c]);
                        });
}

// Rows [row0, row0 + n) of dst [D, T] from h [2 D, n]: src[0] for the first block (dst is then a
// node of its own), src[1] for the later ones (src[0] is the tensor written in place).
void glu_rows_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(glu_rows_custom, dst, nth, userdata)) return;
    const ggml_tensor *h = dst->src[1] != nullptr ? dst->src[1] : dst->src[0];
    // The userdata pointer is the block's first row stored as an integer, never an address to
    // read.
    const int64_t row0 = reinterpret_cast<intptr_t>(userdata);
    const int64_t d = h->ne[0] / 2, n = h->ne[1];
    // Rounded-up shares: 10 rows on 4 threads give 3, 3, 3 and 1. With 2 rows on 4 threads the
    // last has r0 = 3 and r1 = 2, so its loop does not run.
    const int64_t per = (n + nth - 1) / nth, r0 = per * ith, r1 = std::min(n, r0 + per);
    for (int64_t r = r0; r < r1; ++r) {
        const float *src = static_cast<const float *>(h->data) + r * 2 * d;
        float *y = static_cast<float *>(dst->data) + (row0 + r) * d;
        for (int64_t c = 0; c < d; ++c)
            y[c] = src[c] * sigmoid_inline(src[d + c]);
    }
}

} // namespace

float sigmoid(float x) { return sigmoid_inline(x); }

ggml_tensor *glu_transposed(ggml_context *ctx, ggml_tensor *h, bool host) {
    if (!host || h->type != GGML_TYPE_F32 || !ggml_is_contiguous(h) || h->ne[0] % 2 != 0 || h->ne[3] != 1)
        return nullptr;
    ggml_tensor *args[1] = {h};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[1], h->ne[0] / 2, h->ne[2], 1, args, 1, glu_transposed_custom,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor *glu_transposed_rows(ggml_context *ctx, ggml_tensor *x, int64_t rows, bool host,
                                 const std::function<ggml_tensor *(ggml_tensor *)> &expand) {
    const int64_t t = x->ne[1];
    if (!host || rows < 1 || t <= rows || x->ne[2] != 1 || x->ne[3] != 1) return nullptr;
    ggml_tensor *out = nullptr;
    // With t = 10 and rows = 4 the blocks start at 0, 4 and 8 and hold 4, 4 and 2 frames. Frames
    // are dimension 0 of the result, so a block lands r0 floats into each channel; the padding
    // there is zero, so adding the block stores it.
    for (int64_t r0 = 0; r0 < t; r0 += rows) {
        const int64_t n = std::min(rows, t - r0);
        ggml_tensor *block = ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(r0) * x->nb[1]);
        ggml_tensor *gated = glu_transposed(ctx, expand(block), host); // [n, D, 1]
        if (gated == nullptr) return nullptr;
        // The first block padded to every frame makes the result a node of its own, made when needed.
        if (out == nullptr)
            out = ggml_pad(ctx, gated, static_cast<int>(t - n), 0, 0, 0);
        else
            out = ggml_acc_inplace(ctx, out, gated, out->nb[1], out->nb[2], out->nb[3],
                                   static_cast<size_t>(r0) * sizeof(float));
    }
    return out;
}

ggml_tensor *glu_rows(ggml_context *ctx, ggml_tensor *x, int64_t rows, bool host,
                      const std::function<ggml_tensor *(ggml_tensor *)> &expand) {
    const int64_t t = x->ne[1];
    if (!host || rows < 1 || t <= rows || x->ne[2] != 1 || x->ne[3] != 1) return nullptr;
    ggml_tensor *out = nullptr;
    for (int64_t r0 = 0; r0 < t; r0 += rows) {
        const int64_t n = std::min(rows, t - r0);
        ggml_tensor *h = expand(ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(r0) * x->nb[1]));
        // The kernel steps through h as packed rows of 2 D floats and writes n rows of D, so a
        // block with another row count or width would land on the wrong rows of the result.
        if (h == nullptr || h->type != GGML_TYPE_F32 || !ggml_is_contiguous(h) || h->ne[0] % 2 != 0 || h->ne[1] != n ||
            h->ne[2] != 1 || h->ne[3] != 1 || (out != nullptr && h->ne[0] / 2 != out->ne[0]))
            return nullptr;
        void *row0 = reinterpret_cast<void *>(static_cast<intptr_t>(r0));
        if (out == nullptr) {
            ggml_tensor *args[1] = {h};
            // This node spans all t rows but fills only the first block; the chained nodes below
            // fill the rest, and the blocks do not overlap.
            out = ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0] / 2, t, 1, 1, args, 1, glu_rows_custom, GGML_N_TASKS_MAX,
                                 row0);
        } else {
            ggml_tensor *args[1] = {h};
            // The in-place form puts out in src[0] and h in src[1], which is how the kernel tells
            // a later block from the first.
            out = ggml_custom_inplace(ctx, out, args, 1, glu_rows_custom, GGML_N_TASKS_MAX, row0);
        }
        ggml_set_name(out, "glu_rows");
    }
    return out;
}

} // namespace ops
} // namespace velora
