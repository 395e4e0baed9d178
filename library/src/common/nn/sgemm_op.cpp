#include "common/nn/sgemm_op.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/nn/fan_out.h"
#include "common/nn/q8_kernel.h"
#include "common/nn/sgemm_kernel.h"
#include "common/nn/thread_scratch.h"
#include "ggml-cpu.h"
#include "platform/blas.h"

namespace velora {
namespace ops {

namespace {

constexpr int64_t k_block = 16;
// Weights that are not F32 rows are widened per thread into panels of at most this much of K by as
// many output columns (whole blocks of 16) as the thread's share of scratch holds, not whole into
// the graph's memory.
constexpr int64_t k_panel_depth = 256;

// Rows of x per sgemm call: sgemm packs the rows it is given (up to k_panel_depth values each for
// a widened weight), so the chunk follows the thread's share of scratch: 256 rows for one or two
// threads, down to 128 from eight.
int64_t row_chunk(int nth) {
    return std::clamp<int64_t>(static_cast<int64_t>(thread_scratch_share(nth)) / k_panel_depth / 64 * 64, 128, 256);
}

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

// panel (nc x ni) = tap `tap` of input channels [i0, i0 + ni) for output columns [c0, c0 + nc),
// widened to F32; `row` holds taps x ni floats.
void fill_panel(const WeightColumns &w, int64_t tap, int64_t c0, int64_t nc, int64_t i0, int64_t ni, float *panel,
                float *row) {
    for (int64_t c = 0; c < nc; ++c) {
        const char *src = w.data + (c0 + c) * w.col_bytes;
        float *dst = panel + c * ni;
        if (w.taps == 1) {
            if (w.f16)
                ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(src) + i0, dst, ni);
            else
                std::memcpy(dst, reinterpret_cast<const float *>(src) + i0, static_cast<size_t>(ni) * sizeof(float));
            continue;
        }
        const float *values = reinterpret_cast<const float *>(src) + i0 * w.taps;
        if (w.f16) {
            ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(src) + i0 * w.taps, row, ni * w.taps);
            values = row;
        }
        for (int64_t i = 0; i < ni; ++i)
            dst[i] = values[i * w.taps + tap];
    }
}

// out (rows x cols, ldo) = sum over taps t of X_t · W_t^T, plus out itself when `add`; X_t (rows x k)
// at x + t tap_step with rows ldx apart, W_t tap t of w's columns [0, cols). The rows go in chunks:
// sgemm packs the rows of X it is given, so a chunk bounds that buffer. With AVX-512 the packed kernel of
// our own computes it all. Otherwise an F32 product's weight rows go to sgemm as they are, and other
// weights are widened panel by panel into the thread's scratch (each panel once, for all rows), the
// panels along the taps and K summed into the result.
void accumulate(const float *x, int64_t ldx, int64_t tap_step, const WeightColumns &w, float *out, int64_t ldo,
                int64_t rows, int64_t cols, int64_t k, bool add, int nth) {
    if (packed_sgemm_available()) {
        packed_sgemm(x, ldx, tap_step, w, out, ldo, rows, cols, k, add);
        return;
    }
    const float first_beta = add ? 1.0f : 0.0f;
    const int64_t chunk = row_chunk(nth);
    if (!w.f16 && w.taps == 1) {
        for (int64_t r = 0; r < rows; r += chunk)
            platform::sgemm_a_bt(static_cast<int>(std::min(chunk, rows - r)), static_cast<int>(cols),
                                 static_cast<int>(k), x + r * ldx, static_cast<int>(ldx),
                                 reinterpret_cast<const float *>(w.data), static_cast<int>(w.col_bytes / sizeof(float)),
                                 out + r * ldo, static_cast<int>(ldo), 1.0f, first_beta);
        return;
    }
    const int64_t depth = std::min(k_panel_depth, k);
    const int64_t share = static_cast<int64_t>(thread_scratch_share(nth)) / depth - w.taps;
    // Panels of equal width: as few as the share allows.
    const int64_t most = std::max(k_block, share / k_block * k_block), panels = (cols + most - 1) / most;
    const int64_t width = std::min(cols, ((cols + panels - 1) / panels + k_block - 1) / k_block * k_block);
    float *panel = thread_scratch(nth); // (width + taps) x depth floats fit the share
    float *row = panel + width * depth;
    for (int64_t c0 = 0; c0 < cols; c0 += width) {
        const int64_t nc = std::min(width, cols - c0);
        for (int64_t t = 0; t < w.taps; ++t)
            for (int64_t k0 = 0; k0 < k; k0 += k_panel_depth) {
                const int64_t nk = std::min(k_panel_depth, k - k0);
                fill_panel(w, t, c0, nc, k0, nk, panel, row);
                const float beta = t == 0 && k0 == 0 ? first_beta : 1.0f;
                for (int64_t r = 0; r < rows; r += chunk)
                    platform::sgemm_a_bt(static_cast<int>(std::min(chunk, rows - r)), static_cast<int>(nc),
                                         static_cast<int>(nk), x + r * ldx + t * tap_step + k0, static_cast<int>(ldx),
                                         panel, static_cast<int>(nk), out + r * ldo + c0, static_cast<int>(ldo), 1.0f,
                                         beta);
            }
    }
}

WeightColumns weight_columns(const ggml_tensor *w, const char *data) {
    return {data, w->nb[1], 1, w->type == GGML_TYPE_F16};
}

// accumulate for a product's weights w, its columns from `data` on: Q8_0 weights on their own kernel.
void multiply(const ggml_tensor *w, const char *data, const float *x, int64_t ldx, float *out, int64_t ldo,
              int64_t rows, int64_t cols, int64_t k, bool add, int nth) {
    if (w->type == GGML_TYPE_Q8_0)
        q8_sgemm(x, ldx, data, w->nb[1], out, ldo, rows, cols, k, add);
    else
        accumulate(x, ldx, 0, weight_columns(w, data), out, ldo, rows, cols, k, add, nth);
}

// dst = src[1] · src[0] with ggml's broadcasting: src[1] F16, F32 or Q8_0 [K, N, ...] with contiguous
// rows, src[0] F32 [K, M, ...] (see sgemm_fits), dst contiguous F32 [N, M, ...].
void sgemm_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(sgemm_custom, dst, nth, userdata)) return;
    const ggml_tensor *x = dst->src[0], *w = dst->src[1];
    const int64_t k = w->ne[0], n = w->ne[1];
    const int64_t ldx = static_cast<int64_t>(x->nb[1] / sizeof(float));
    const char *xb = static_cast<const char *>(x->data), *wb = static_cast<const char *>(w->data);
    float *out = static_cast<float *>(dst->data);
    if (flat_rows(w, x)) {
        const SgemmTile t = sgemm_tile(n, ggml_nrows(x), ith, nth);
        if (t.n0 >= t.n1 || t.m0 >= t.m1) return;
        multiply(w, wb + t.n0 * w->nb[1], reinterpret_cast<const float *>(xb) + t.m0 * ldx, ldx, out + t.m0 * n + t.n0,
                 n, t.m1 - t.m0, t.n1 - t.n0, k, false, nth);
        return;
    }
    // One matrix per batch of x, its w the batch that ggml's broadcasting assigns; chunks of rows
    // of every batch dealt round the threads.
    const int64_t m = x->ne[1], b2 = x->ne[2], b3 = x->ne[3];
    const int64_t r2 = b2 / w->ne[2], r3 = b3 / w->ne[3];
    const int64_t chunk = row_chunk(nth);
    const int64_t chunks = (m + chunk - 1) / chunk;
    for (int64_t item = ith; item < b2 * b3 * chunks; item += nth) {
        const int64_t m0 = item % chunks * chunk, i2 = item / chunks % b2, i3 = item / chunks / b2;
        const float *xd = reinterpret_cast<const float *>(xb + i2 * x->nb[2] + i3 * x->nb[3]) + m0 * ldx;
        multiply(w, wb + i2 / r2 * w->nb[2] + i3 / r3 * w->nb[3], xd, ldx, out + ((i3 * b2 + i2) * m + m0) * n, n,
                 std::min(chunk, m - m0), n, k, false, nth);
    }
}

// Rows [r0, r0 + M) of dst (a view of src[0], F32 [N, rows]) += src[2] · src[1] + src[3]: x src[1]
// [K, M], w src[2], bias src[3] (optional); r0 travels in the user data.
void sgemm_add_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(sgemm_add_custom, dst, nth, userdata)) return;
    const ggml_tensor *x = dst->src[1], *w = dst->src[2], *b = dst->src[3];
    const int64_t r0 = reinterpret_cast<intptr_t>(userdata);
    const int64_t k = w->ne[0], n = w->ne[1], m = x->ne[1];
    const int64_t ldx = static_cast<int64_t>(x->nb[1] / sizeof(float));
    const SgemmTile t = sgemm_tile(n, m, ith, nth);
    if (t.n0 >= t.n1 || t.m0 >= t.m1) return;
    float *out = static_cast<float *>(dst->data) + (r0 + t.m0) * n + t.n0;
    if (b != nullptr) {
        const float *bias = static_cast<const float *>(b->data) + t.n0;
        for (int64_t r = 0; r < t.m1 - t.m0; ++r)
            for (int64_t c = 0; c < t.n1 - t.n0; ++c)
                out[r * n + c] += bias[c];
    }
    multiply(w, static_cast<const char *>(w->data) + t.n0 * w->nb[1], static_cast<const float *>(x->data) + t.m0 * ldx,
             ldx, out, n, t.m1 - t.m0, t.n1 - t.n0, k, true, nth);
}

// dst (C_out, T_out) = sum over taps k of rows (t s + k) of src[0] (C_in, T + 2 pad) times tap k
// of src[1] [K, C_in, C_out]; the stride travels in the user data.
void conv_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(conv_custom, dst, nth, userdata)) return;
    const ggml_tensor *x = dst->src[0], *w = dst->src[1];
    const int64_t stride = reinterpret_cast<intptr_t>(userdata);
    const int64_t c_in = x->ne[0], c_out = w->ne[2], taps = w->ne[0], n_out = dst->ne[1];
    const SgemmTile t = sgemm_tile(c_out, n_out, ith, nth);
    if (t.n0 >= t.n1 || t.m0 >= t.m1) return;
    const WeightColumns wc{static_cast<const char *>(w->data) + t.n0 * w->nb[2], w->nb[2], taps,
                           w->type == GGML_TYPE_F16};
    accumulate(static_cast<const float *>(x->data) + t.m0 * stride * c_in, stride * c_in, c_in, wc,
               static_cast<float *>(dst->data) + t.m0 * c_out + t.n0, c_out, t.m1 - t.m0, t.n1 - t.n0, c_in, false,
               nth);
}

// dst [C_out, OW, OH, N] = the 2-D convolution of src[0] [C_in, W, H, N] (channels innermost, padded
// already) with src[1] [KW, KH, C_in, C_out] at the stride in the user data: each output row (one oh
// of one n) a group of OW rows, the kernel's KW x KH taps shifted products over channels.
void conv_2d_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(conv_2d_custom, dst, nth, userdata)) return;
    const ggml_tensor *x = dst->src[0], *w = dst->src[1];
    const int64_t stride = reinterpret_cast<intptr_t>(userdata);
    const int64_t c_in = x->ne[0], width = x->ne[1], height = x->ne[2];
    const int64_t kw = w->ne[0], kh = w->ne[1], c_out = w->ne[3], ow = dst->ne[1], oh = dst->ne[2];
    const SgemmTile t = sgemm_tile(c_out, oh * dst->ne[3], ith, nth);
    if (t.n0 >= t.n1 || t.m0 >= t.m1) return;
    const float *in = static_cast<const float *>(x->data);
    float *out = static_cast<float *>(dst->data);
    const auto group_x = [&](int64_t g) { return in + ((g / oh * height + g % oh * stride) * width) * c_in; };
    const auto group_out = [&](int64_t g) { return out + g * ow * c_out + t.n0; };
    const char *wd = static_cast<const char *>(w->data) + t.n0 * w->nb[3];
    const bool f16 = w->type == GGML_TYPE_F16;
    if (packed_sgemm_available()) {
        std::vector<int64_t> offsets(static_cast<size_t>(kw * kh));
        for (int64_t a = 0; a < kh; ++a)
            for (int64_t b = 0; b < kw; ++b)
                offsets[static_cast<size_t>(a * kw + b)] = (a * width + b) * c_in;
        std::vector<RowGroup> groups;
        for (int64_t g = t.m0; g < t.m1; ++g)
            groups.push_back({group_x(g), group_out(g), ow});
        packed_sgemm_groups(groups.data(), static_cast<int64_t>(groups.size()), stride * c_in, offsets.data(),
                            WeightColumns{wd, w->nb[3], kw * kh, f16}, c_out, t.n1 - t.n0, c_in);
        return;
    }
    // Elsewhere a group's rows are gathered in the kernel's order, (channel, kh, kw), and multiplied.
    const int64_t depth = c_in * kh * kw;
    std::vector<float> cols(static_cast<size_t>(ow * depth));
    for (int64_t g = t.m0; g < t.m1; ++g) {
        const float *src = group_x(g);
        for (int64_t r = 0; r < ow; ++r)
            for (int64_t c = 0; c < c_in; ++c)
                for (int64_t a = 0; a < kh; ++a)
                    for (int64_t b = 0; b < kw; ++b)
                        cols[static_cast<size_t>(r * depth + (c * kh + a) * kw + b)] =
                            src[(a * width + r * stride + b) * c_in + c];
        accumulate(cols.data(), depth, 0, WeightColumns{wd, w->nb[3], 1, f16}, group_out(g), c_out, ow, t.n1 - t.n0,
                   depth, false, nth);
    }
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

namespace {

// Q8_0 weights take the operation where its integer kernel runs.
bool weight_type_fits(const ggml_tensor *w) {
    if (w->type == GGML_TYPE_Q8_0) return q8_sgemm_available() && w->ne[0] % k_q8_block == 0;
    return w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_F32;
}

bool fits_from(const ggml_tensor *w, const ggml_tensor *x, int64_t min_rows) {
    if (!weight_type_fits(w)) return false;
    if (w->nb[0] != ggml_type_size(w->type)) return false;
    if (w->nb[1] % w->nb[0] != 0 || w->nb[2] % w->nb[0] != 0 || w->nb[3] % w->nb[0] != 0) return false;
    if (x->type != GGML_TYPE_F32 || x->ne[0] != w->ne[0] || x->nb[0] != sizeof(float)) return false;
    if (x->nb[1] % sizeof(float) != 0 || x->nb[2] % sizeof(float) != 0 || x->nb[3] % sizeof(float) != 0) return false;
    if (x->ne[2] % w->ne[2] != 0 || x->ne[3] % w->ne[3] != 0) return false;
    const int64_t m = flat_rows(w, x) ? ggml_nrows(x) : x->ne[1];
    const int64_t ldx = static_cast<int64_t>(x->nb[1] / sizeof(float));
    const int64_t ldw = static_cast<int64_t>(w->nb[1] / w->nb[0]);
    return m >= min_rows && fits_int(m) && fits_int(w->ne[0]) && fits_int(w->ne[1]) && fits_int(ldx) && fits_int(ldw);
}

ggml_tensor *product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, bool host, int64_t min_rows) {
    if (!host || !fits_from(w, x, min_rows)) {
        ggml_tensor *y = ggml_mul_mat(ctx, w, x);
        if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
        return y;
    }
    ggml_tensor *args[2] = {x, w};
    ggml_tensor *y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, sgemm_custom,
                                    GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "%s.sgemm", ggml_get_name(w));
    return y;
}

} // namespace

bool sgemm_fits(const ggml_tensor *w, const ggml_tensor *x) { return fits_from(w, x, k_sgemm_min_rows); }

ggml_tensor *mul_mat_sgemm(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, bool host) {
    return product(ctx, w, x, host, k_sgemm_min_rows);
}

ggml_tensor *mul_mat_sgemm_any_rows(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, bool host) {
    return product(ctx, w, x, host, 1);
}

ggml_tensor *mul_mat_sgemm_add_rows(ggml_context *ctx, ggml_tensor *y, int64_t row0, ggml_tensor *w, ggml_tensor *x,
                                    ggml_tensor *b, bool host) {
    if (!host || !sgemm_fits(w, x) || w->ne[2] != 1 || w->ne[3] != 1 || x->ne[2] != 1 || x->ne[3] != 1) return nullptr;
    if (y->type != GGML_TYPE_F32 || !ggml_is_contiguous(y) || y->ne[2] != 1 || y->ne[3] != 1 || y->ne[0] != w->ne[1])
        return nullptr;
    if (row0 < 0 || row0 + x->ne[1] > y->ne[1]) return nullptr;
    if (b != nullptr && (b->type != GGML_TYPE_F32 || !ggml_is_contiguous(b) || ggml_nelements(b) != w->ne[1]))
        return nullptr;
    ggml_tensor *args[3] = {x, w, b};
    ggml_tensor *out = ggml_custom_inplace(ctx, y, args, b != nullptr ? 3 : 2, sgemm_add_custom, GGML_N_TASKS_MAX,
                                           reinterpret_cast<void *>(static_cast<intptr_t>(row0)));
    ggml_format_name(out, "%s.sgemm_add", ggml_get_name(w));
    return out;
}

ggml_tensor *conv_1d_rows_sgemm(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int stride, int pad,
                                bool host) {
    return conv_1d_rows_sgemm(ctx, kernel, x, stride, pad, host, k_sgemm_min_rows);
}

ggml_tensor *conv_1d_rows_sgemm(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int stride, int pad, bool host,
                                int64_t min_steps) {
    if (!host || stride < 1 || pad < 0) return nullptr;
    if (kernel->type != GGML_TYPE_F16 && kernel->type != GGML_TYPE_F32) return nullptr;
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != 1 || x->ne[3] != 1) return nullptr;
    const int64_t taps = kernel->ne[0], c_in = kernel->ne[1], c_out = kernel->ne[2];
    if (kernel->ne[3] != 1 || x->ne[0] != c_in || !ggml_is_contiguous(kernel)) return nullptr;
    const int64_t padded = x->ne[1] + 2 * static_cast<int64_t>(pad);
    if (padded < taps) return nullptr;
    const int64_t n_out = (padded - taps) / stride + 1;
    if (n_out < std::max<int64_t>(min_steps, 1) || !fits_int(c_in * stride) || !fits_int(c_out) || !fits_int(n_out))
        return nullptr;
    ggml_tensor *xp = pad > 0 ? ggml_pad_ext(ctx, x, 0, 0, pad, pad, 0, 0, 0, 0) : x;
    ggml_tensor *args[2] = {xp, kernel};
    ggml_tensor *y = ggml_custom_4d(ctx, GGML_TYPE_F32, c_out, n_out, 1, 1, args, 2, conv_custom, GGML_N_TASKS_MAX,
                                    reinterpret_cast<void *>(static_cast<intptr_t>(stride)));
    ggml_format_name(y, "%s.conv", ggml_get_name(kernel));
    return y;
}

ggml_tensor *conv_2d_rows_sgemm(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int stride, bool host) {
    if (!host || stride < 1 || !packed_sgemm_available()) return nullptr;
    if (kernel->type != GGML_TYPE_F16 && kernel->type != GGML_TYPE_F32) return nullptr;
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || !ggml_is_contiguous(kernel)) return nullptr;
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1], c_in = kernel->ne[2], c_out = kernel->ne[3];
    if (x->ne[0] != c_in || x->ne[1] < kw || x->ne[2] < kh) return nullptr;
    const int64_t ow = (x->ne[1] - kw) / stride + 1, oh = (x->ne[2] - kh) / stride + 1;
    if (!fits_int(c_in * stride) || !fits_int(c_out) || !fits_int(ow) || !fits_int(c_in * kh * kw)) return nullptr;
    ggml_tensor *args[2] = {x, kernel};
    ggml_tensor *y = ggml_custom_4d(ctx, GGML_TYPE_F32, c_out, ow, oh, x->ne[3], args, 2, conv_2d_custom,
                                    GGML_N_TASKS_MAX, reinterpret_cast<void *>(static_cast<intptr_t>(stride)));
    ggml_format_name(y, "%s.conv2d", ggml_get_name(kernel));
    return y;
}

} // namespace ops
} // namespace velora
