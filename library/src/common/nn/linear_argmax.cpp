/*
 * Finds the best-scoring column of w for each row of x in one custom ggml node, keeping just a
 * tile of scores per thread. The builder checks types, strides and sizes and returns null if the
 * kernel cannot take them. Each thread then owns a run of rows, multiplies blocks of them by
 * successive slices of w's columns and carries the best value and index of each row from slice to
 * slice.
 */
#include "common/nn/linear_argmax.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/nn/fan_out.h"
#include "common/nn/sgemm_kernel.h"

namespace velora {
namespace ops {
namespace {

// Rows of x and columns of w one product takes: its scores (512 KiB) stay in L2.
constexpr int64_t k_rows = 256;
constexpr int64_t k_cols = 512;

// dst I32 [rows] from src[0] x, src[1] w, src[2] b (optional). Thread ith of nth takes a run of rows.
void linear_argmax_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(linear_argmax_custom, dst, nth, userdata)) return;
    const ggml_tensor *x = dst->src[0], *w = dst->src[1], *b = dst->src[2];
    const int64_t k = w->ne[0], n = w->ne[1], rows = x->ne[1];
    // Row stride in floats, taken from nb[1] so that x may have gaps between its rows.
    const int64_t ldx = static_cast<int64_t>(x->nb[1] / sizeof(float));
    const int64_t per = (rows + nth - 1) / nth, r_begin = per * ith, r_end = std::min(rows, r_begin + per);
    const float *bias = b != nullptr ? static_cast<const float *>(b->data) : nullptr;
    auto *ids = static_cast<int32_t *>(dst->data);
    // Kept per thread and sized for a full tile, so later calls on the same thread reuse the
    // memory.
    thread_local std::vector<float> scores, best;
    scores.resize(static_cast<size_t>(k_rows * k_cols));
    best.resize(static_cast<size_t>(k_rows));
    for (int64_t r0 = r_begin; r0 < r_end; r0 += k_rows) {
        const int64_t m = std::min(k_rows, r_end - r0);
        const float *xr = static_cast<const float *>(x->data) + r0 * ldx;
        // The slices have to be the inner loop: best holds one block of rows only, and each must
        // see every column before the next block overwrites it.
        for (int64_t c0 = 0; c0 < n; c0 += k_cols) {
            const int64_t nc = std::min(k_cols, n - c0);
            const WeightColumns cols{static_cast<const char *>(w->data) + c0 * w->nb[1], w->nb[1], 1,
                                     w->type == GGML_TYPE_F16};
            // Scores are packed at a stride of nc, not k_cols, as the last slice may be narrower:
            // 1200 columns go as 512, 512 and 176.
            packed_sgemm(xr, ldx, 0, cols, scores.data(), nc, m, nc, k, false);
            for (int64_t r = 0; r < m; ++r) {
                const float *s = scores.data() + r * nc;
                // Column 0 seeds the row; later columns win only when larger, so ties keep the lowest.
                int64_t c = 0;
                if (c0 == 0) {
                    best[static_cast<size_t>(r)] = bias != nullptr ? s[0] + bias[0] : s[0];
                    ids[r0 + r] = 0;
                    c = 1;
                }
                // Resumes from the earlier slices. If column 7 scored 3.5 in the first slice, a
                // 3.5 at column 600 leaves 7 in place, while a 4.0 there stores 512 + 88 = 600.
                float top = best[static_cast<size_t>(r)];
                int32_t at = ids[r0 + r];
                for (; c < nc; ++c) {
                    const float v = bias != nullptr ? s[c] + bias[c0 + c] : s[c];
                    if (v > top) {
                        top = v;
                        at = static_cast<int32_t>(c0 + c);
                    }
                }
                best[static_cast<size_t>(r)] = top;
                ids[r0 + r] = at;
            }
        }
    }
}

} // namespace

ggml_tensor *linear_argmax(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, bool host) {
    if (!host || !packed_sgemm_available()) return nullptr;
    if ((w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) || ggml_n_dims(w) > 2 ||
        w->nb[0] != ggml_type_size(w->type))
        return nullptr;
    if (x->type != GGML_TYPE_F32 || ggml_n_dims(x) > 2 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0])
        return nullptr;
    // Indices are stored as int32, which bounds the columns, and at least one column is needed to
    // seed each row.
    if (w->ne[1] < 1 || w->ne[1] > std::numeric_limits<int32_t>::max() || x->ne[1] < 1) return nullptr;
    if (b != nullptr && (b->type != GGML_TYPE_F32 || !ggml_is_contiguous(b) || ggml_nelements(b) != w->ne[1]))
        return nullptr;
    // Without a bias just two arguments are passed, so src[2] stays null and the kernel skips the
    // addition.
    ggml_tensor *args[3] = {x, w, b};
    ggml_tensor *ids = ggml_custom_4d(ctx, GGML_TYPE_I32, x->ne[1], 1, 1, 1, args, b != nullptr ? 3 : 2,
                                      linear_argmax_custom, GGML_N_TASKS_MAX, nullptr);
    return ggml_format_name(ids, "%s.argmax", ggml_get_name(w));
}

} // namespace ops
} // namespace velora
