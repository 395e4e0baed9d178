#include "common/nn/sgemm_op.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/nn/fan_out.h"
#include "platform/blas.h"

namespace velora {
namespace ops {

namespace {

constexpr int64_t k_block = 16;
constexpr int64_t k_row_chunk = 256;

// Part i of `parts` of [0, n) in whole units of `unit` (the last unit may be short).
void share(int64_t n, int64_t parts, int64_t i, int64_t unit, int64_t &begin, int64_t &end) {
    const int64_t units = (n + unit - 1) / unit;
    const int64_t base = units / parts, extra = units % parts;
    const int64_t b = i * base + std::min(i, extra);
    const int64_t e = b + base + (i < extra ? 1 : 0);
    begin = std::min(n, b * unit);
    end = std::min(n, e * unit);
}

int64_t widest_share(int64_t n, int64_t parts, int64_t unit) {
    const int64_t units = (n + unit - 1) / unit;
    return std::min(n, (units + parts - 1) / parts * unit);
}

bool fits_int(int64_t v) { return v > 0 && v <= std::numeric_limits<int>::max(); }

// Whether the rows of x over all its dimensions form one matrix for a 2-D w.
bool flat_rows(const ggml_tensor *w, const ggml_tensor *x) {
    return w->ne[2] == 1 && w->ne[3] == 1 && ((x->ne[2] == 1 && x->ne[3] == 1) || ggml_is_contiguous(x));
}

// Rows in chunks: sgemm packs the rows of x it is given, so a chunk bounds that buffer.
void product_rows(const float *x, int64_t ldx, const float *w, int64_t ldw, float *out, int64_t ldo, int64_t rows,
                  int64_t cols, int64_t k) {
    for (int64_t r = 0; r < rows; r += k_row_chunk)
        platform::sgemm_a_bt(static_cast<int>(std::min(k_row_chunk, rows - r)), static_cast<int>(cols),
                             static_cast<int>(k), x + r * ldx, static_cast<int>(ldx), w, static_cast<int>(ldw),
                             out + r * ldo, static_cast<int>(ldo));
}

// dst = src[1] · src[0] with ggml's broadcasting: src[1] F32 [K, N, ...] with contiguous rows, src[0]
// F32 [K, M, ...] (see sgemm_fits), dst contiguous F32 [N, M, ...].
void sgemm_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(sgemm_custom, dst, nth, userdata)) return;
    const ggml_tensor *x = dst->src[0], *w = dst->src[1];
    const int64_t k = w->ne[0], n = w->ne[1];
    const int64_t ldw = static_cast<int64_t>(w->nb[1] / sizeof(float));
    const int64_t ldx = static_cast<int64_t>(x->nb[1] / sizeof(float));
    const char *xb = static_cast<const char *>(x->data), *wb = static_cast<const char *>(w->data);
    float *out = static_cast<float *>(dst->data);
    if (flat_rows(w, x)) {
        const SgemmTile t = sgemm_tile(n, ggml_nrows(x), ith, nth);
        if (t.n0 >= t.n1 || t.m0 >= t.m1) return;
        product_rows(reinterpret_cast<const float *>(xb) + t.m0 * ldx, ldx,
                     reinterpret_cast<const float *>(wb) + t.n0 * ldw, ldw, out + t.m0 * n + t.n0, n, t.m1 - t.m0,
                     t.n1 - t.n0, k);
        return;
    }
    // One matrix per batch of x, its w the batch that ggml's broadcasting assigns; chunks of rows
    // of every batch dealt round the threads.
    const int64_t m = x->ne[1], b2 = x->ne[2], b3 = x->ne[3];
    const int64_t r2 = b2 / w->ne[2], r3 = b3 / w->ne[3];
    const int64_t chunks = (m + k_row_chunk - 1) / k_row_chunk;
    for (int64_t item = ith; item < b2 * b3 * chunks; item += nth) {
        const int64_t m0 = item % chunks * k_row_chunk, i2 = item / chunks % b2, i3 = item / chunks / b2;
        const float *xd = reinterpret_cast<const float *>(xb + i2 * x->nb[2] + i3 * x->nb[3]) + m0 * ldx;
        const float *wd = reinterpret_cast<const float *>(wb + i2 / r2 * w->nb[2] + i3 / r3 * w->nb[3]);
        product_rows(xd, ldx, wd, ldw, out + ((i3 * b2 + i2) * m + m0) * n, n, std::min(k_row_chunk, m - m0), n, k);
    }
}

// dst (C_out, T_out) = sum over taps k of rows (t s + k) of src[0] (C_in, T + 2 pad) times src[1]
// [C_in, C_out, K] (tap k's matrix); the stride travels in the user data.
void conv_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(conv_custom, dst, nth, userdata)) return;
    const ggml_tensor *x = dst->src[0], *w = dst->src[1];
    const int64_t stride = reinterpret_cast<intptr_t>(userdata);
    const int64_t c_in = x->ne[0], c_out = w->ne[1], taps = w->ne[2], n_out = dst->ne[1];
    const SgemmTile t = sgemm_tile(c_out, n_out, ith, nth);
    if (t.n0 >= t.n1 || t.m0 >= t.m1) return;
    const float *xd = static_cast<const float *>(x->data), *wd = static_cast<const float *>(w->data);
    float *out = static_cast<float *>(dst->data) + t.m0 * c_out + t.n0;
    for (int64_t k = 0; k < taps; ++k)
        platform::sgemm_a_bt(static_cast<int>(t.m1 - t.m0), static_cast<int>(t.n1 - t.n0), static_cast<int>(c_in),
                             xd + (t.m0 * stride + k) * c_in, static_cast<int>(stride * c_in),
                             wd + (k * c_out + t.n0) * c_in, static_cast<int>(c_in), out, static_cast<int>(c_out), 1.0f,
                             k == 0 ? 0.0f : 1.0f);
}

} // namespace

SgemmTile sgemm_tile(int64_t n, int64_t m, int ith, int nth) {
    // Threads along n and along m, on the grid whose largest tile costs least: its products, the
    // packing of both operands and, mildly, its rows (whose packed copy each thread holds).
    int64_t best_tn = 1, best_cost = std::numeric_limits<int64_t>::max();
    for (int64_t tn = 1; tn <= nth; ++tn) {
        const int64_t tm = nth / tn;
        const int64_t rn = widest_share(n, tn, k_block), rm = widest_share(m, tm, 1);
        const int64_t cost = rn * rm + 5 * (rn + rm) + rm;
        if (cost < best_cost) {
            best_cost = cost;
            best_tn = tn;
        }
    }
    const int64_t tm = nth / best_tn;
    SgemmTile t{0, 0, 0, 0};
    if (ith >= best_tn * tm) return t;
    share(n, best_tn, ith % best_tn, k_block, t.n0, t.n1);
    share(m, tm, ith / best_tn, 1, t.m0, t.m1);
    return t;
}

bool sgemm_fits(const ggml_tensor *w, const ggml_tensor *x) {
    if (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) return false;
    if (w->nb[0] != ggml_type_size(w->type)) return false;
    if (w->type == GGML_TYPE_F32 &&
        (w->nb[1] % sizeof(float) != 0 || w->nb[2] % sizeof(float) != 0 || w->nb[3] % sizeof(float) != 0))
        return false;
    if (x->type != GGML_TYPE_F32 || x->ne[0] != w->ne[0] || x->nb[0] != sizeof(float)) return false;
    if (x->nb[1] % sizeof(float) != 0 || x->nb[2] % sizeof(float) != 0 || x->nb[3] % sizeof(float) != 0) return false;
    if (x->ne[2] % w->ne[2] != 0 || x->ne[3] % w->ne[3] != 0) return false;
    const int64_t m = flat_rows(w, x) ? ggml_nrows(x) : x->ne[1];
    const int64_t ldx = static_cast<int64_t>(x->nb[1] / sizeof(float));
    const int64_t ldw = w->type == GGML_TYPE_F32 ? static_cast<int64_t>(w->nb[1] / sizeof(float)) : w->ne[0];
    return m >= k_sgemm_min_rows && fits_int(m) && fits_int(w->ne[0]) && fits_int(w->ne[1]) && fits_int(ldx) &&
           fits_int(ldw);
}

ggml_tensor *mul_mat_sgemm(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, bool host) {
    if (!host || !sgemm_fits(w, x)) {
        ggml_tensor *y = ggml_mul_mat(ctx, w, x);
        if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
        return y;
    }
    ggml_tensor *wf = w;
    if (w->type != GGML_TYPE_F32) {
        // Widened per use: the copy lives in the compute buffer only until the product has run.
        wf = ggml_cast(ctx, w, GGML_TYPE_F32);
        ggml_format_name(wf, "%s.f32", ggml_get_name(w));
    }
    // x first: the graph computes it before the widened copy, which then lives only around the product.
    ggml_tensor *args[2] = {x, wf};
    ggml_tensor *y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, sgemm_custom,
                                    GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "%s.sgemm", ggml_get_name(w));
    return y;
}

ggml_tensor *conv_1d_rows_sgemm(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int stride, int pad,
                                bool host) {
    if (!host || stride < 1 || pad < 0) return nullptr;
    if (kernel->type != GGML_TYPE_F16 && kernel->type != GGML_TYPE_F32) return nullptr;
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != 1 || x->ne[3] != 1) return nullptr;
    const int64_t taps = kernel->ne[0], c_in = kernel->ne[1], c_out = kernel->ne[2];
    if (kernel->ne[3] != 1 || x->ne[0] != c_in) return nullptr;
    const int64_t padded = x->ne[1] + 2 * static_cast<int64_t>(pad);
    if (padded < taps) return nullptr;
    const int64_t n_out = (padded - taps) / stride + 1;
    if (n_out < k_sgemm_min_rows || !fits_int(c_in * stride) || !fits_int(c_out) || !fits_int(n_out)) return nullptr;
    ggml_tensor *xp = pad > 0 ? ggml_pad_ext(ctx, x, 0, 0, pad, pad, 0, 0, 0, 0) : x;
    // One [C_in, C_out] matrix per tap, widened to F32 in the same copy.
    ggml_tensor *w = ggml_cast(ctx, ggml_permute(ctx, kernel, 2, 0, 1, 3), GGML_TYPE_F32);
    ggml_format_name(w, "%s.taps", ggml_get_name(kernel));
    ggml_tensor *args[2] = {xp, w};
    ggml_tensor *y = ggml_custom_4d(ctx, GGML_TYPE_F32, c_out, n_out, 1, 1, args, 2, conv_custom, GGML_N_TASKS_MAX,
                                    reinterpret_cast<void *>(static_cast<intptr_t>(stride)));
    ggml_format_name(y, "%s.conv", ggml_get_name(kernel));
    return y;
}

} // namespace ops
} // namespace velora
