#include "common/nn/decode_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/nn/fan_out.h"
#include "common/nn/fast_exp.h"
#include "common/nn/sgemm_attention.h"
#include "ggml-cpu.h"

#if defined(__F16C__) && defined(__FMA__) && defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velora {
namespace ops {

namespace {

// Keys per part at least, and parts per operation at most: enough parts for eight threads.
constexpr int64_t k_part_keys = 256;
constexpr int64_t k_max_parts = 32;
// Work (query-head pairs x keys x (d + dv)) from which the parts spread over the work pool.
constexpr int64_t k_pool_work = 1 << 20;

const char *row_of(const ggml_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

bool has_vec_dot(ggml_type type) {
    const ggml_type_traits_cpu *traits = ggml_get_type_traits_cpu(type);
    if (traits == nullptr || traits->vec_dot == nullptr) return false;
    return traits->vec_dot_type == GGML_TYPE_F32 || ggml_get_type_traits_cpu(traits->vec_dot_type)->from_float;
}

// F32 values of an F16 or F32 row: the row itself, or its conversion into `buffer`.
const float *f32_row(const char *row, ggml_type type, int64_t n, std::vector<float> &buffer) {
    if (type == GGML_TYPE_F32) return reinterpret_cast<const float *>(row);
    buffer.resize(static_cast<size_t>(n));
    ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(row), buffer.data(), n);
    return buffer.data();
}

#if defined(__F16C__) && defined(__FMA__) && defined(__AVX2__)
// Row kernels in registers, eight columns at a time; a last partial group of columns is read as
// zeros past the row's end.

__m256i first_lanes(int64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Columns [c, c + 8) of a row of n values, zeros past n.
__m256 load8(const float *row, int64_t c, int64_t n) {
    return c + 8 <= n ? _mm256_loadu_ps(row + c) : _mm256_maskload_ps(row + c, first_lanes(n - c));
}

__m256 load8(const ggml_fp16_t *row, int64_t c, int64_t n) {
    if (c + 8 <= n) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + c)));
    alignas(16) ggml_fp16_t tail[8] = {};
    std::memcpy(tail, row + c, static_cast<size_t>(n - c) * sizeof(ggml_fp16_t));
    return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(tail)));
}

float sum_lanes(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Rows this far ahead are asked for while one is read: the rows of one head lie a whole key apart,
// too far for the hardware to see the stream, and a cache of many keys does not fit the caches.
constexpr int64_t k_rows_ahead = 16;

void prefetch_row(const char *row, size_t bytes) {
    for (size_t at = 0; at < bytes; at += 64)
        _mm_prefetch(row + at, _MM_HINT_T0);
}

// s[j] = q · key j for the n key rows of d values (Key: float or ggml_fp16_t) at rows + j * stride
// whose mask m[j] (when given) is not -inf; those keep -inf.
template <class Key>
void key_dots(float *s, const float *q, int64_t d, const char *rows, size_t stride, int64_t n, const float *m) {
    const float inf = std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < n; ++j) {
        if (j + k_rows_ahead < n) prefetch_row(rows + static_cast<size_t>(j + k_rows_ahead) * stride, d * sizeof(Key));
        if (m != nullptr && m[j] == -inf) {
            s[j] = -inf; // a closed key costs no product
            continue;
        }
        const auto *row = reinterpret_cast<const Key *>(rows + static_cast<size_t>(j) * stride);
        __m256 sum = _mm256_setzero_ps();
        for (int64_t c = 0; c < d; c += 8)
            sum = _mm256_fmadd_ps(load8(row, c, d), load8(q, c, d), sum);
        s[j] = sum_lanes(sum);
    }
}

// acc[0, dv) += sum of w[j] * value row j over the n rows (Value: float or ggml_fp16_t) at rows +
// j * stride.
template <class Value>
void add_weighted_rows(float *acc, int64_t dv, const float *w, int64_t n, const char *rows, size_t stride) {
    constexpr int64_t k_regs = 8;
    for (int64_t c0 = 0; c0 < dv; c0 += 8 * k_regs) {
        const int64_t regs = std::min<int64_t>(k_regs, (dv - c0 + 7) / 8);
        __m256 sum[k_regs];
        for (int64_t r = 0; r < regs; ++r)
            sum[r] = load8(acc, c0 + 8 * r, dv);
        for (int64_t j = 0; j < n; ++j) {
            if (c0 == 0 && j + k_rows_ahead < n)
                prefetch_row(rows + static_cast<size_t>(j + k_rows_ahead) * stride, dv * sizeof(Value));
            if (w[j] == 0.0f) continue;
            const __m256 wj = _mm256_set1_ps(w[j]);
            const auto *row = reinterpret_cast<const Value *>(rows + static_cast<size_t>(j) * stride);
            for (int64_t r = 0; r < regs; ++r)
                sum[r] = _mm256_fmadd_ps(wj, load8(row, c0 + 8 * r, dv), sum[r]);
        }
        for (int64_t r = 0; r < regs; ++r) {
            const int64_t c = c0 + 8 * r;
            if (c + 8 <= dv)
                _mm256_storeu_ps(acc + c, sum[r]);
            else
                _mm256_maskstore_ps(acc + c, first_lanes(dv - c), sum[r]);
        }
    }
}

// The register kernels' scores for an F32 or F16 k; false (nothing done) for other types.
bool simd_key_dots(float *s, const float *q, const ggml_tensor *k, const char *rows, int64_t n, const float *m) {
    if (k->type == GGML_TYPE_F32)
        key_dots<float>(s, q, k->ne[0], rows, k->nb[1], n, m);
    else if (k->type == GGML_TYPE_F16)
        key_dots<ggml_fp16_t>(s, q, k->ne[0], rows, k->nb[1], n, m);
    else
        return false;
    return true;
}

bool simd_add_weighted(float *acc, const float *w, int64_t n, const ggml_tensor *v, const char *rows) {
    if (v->type == GGML_TYPE_F32)
        add_weighted_rows<float>(acc, v->ne[0], w, n, rows, v->nb[1]);
    else if (v->type == GGML_TYPE_F16)
        add_weighted_rows<ggml_fp16_t>(acc, v->ne[0], w, n, rows, v->nb[1]);
    else
        return false;
    return true;
}
#else
bool simd_key_dots(float *, const float *, const ggml_tensor *, const char *, int64_t, const float *) { return false; }
bool simd_add_weighted(float *, const float *, int64_t, const ggml_tensor *, const char *) { return false; }
#endif

// Part p of the partial sums tensor: query-head pair p / splits, keys [s Tk / splits, (s+1) Tk /
// splits) for s = p % splits; its row holds the largest score (-inf when every key is masked), the
// sum of e^(score - largest) and the values weighted by those terms.
void part_sums(ggml_tensor *dst, int64_t part, float scale) {
    const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[3];
    const int64_t splits = dst->ne[1], pair = part / splits, split = part % splits;
    const int64_t heads = q->ne[2], n_q = q->ne[1];
    const int64_t head = pair % heads, iq = pair / heads % n_q, batch = pair / heads / n_q;
    const int64_t kv_head = head / (heads / k->ne[2]);
    const int64_t d = q->ne[0], dv = v->ne[0], n_kv = k->ne[1];
    const int64_t j0 = split * n_kv / splits, j1 = (split + 1) * n_kv / splits, n = j1 - j0;
    thread_local std::vector<char> q_row;
    thread_local std::vector<float> scores, mask_row, v_row;
    const char *qd = row_of(q, iq, head, batch);
    const float *m = nullptr;
    if (mask != nullptr) {
        const char *mrow = row_of(mask, iq, mask->ne[2] == 1 ? 0 : head, mask->ne[3] == 1 ? 0 : batch) +
                           j0 * static_cast<int64_t>(ggml_type_size(mask->type));
        m = f32_row(mrow, mask->type, n, mask_row);
    }
    scores.resize(static_cast<size_t>(n));
    float *s = scores.data();
    const float inf = std::numeric_limits<float>::infinity();
    if (!simd_key_dots(s, reinterpret_cast<const float *>(qd), k, row_of(k, j0, kv_head, batch), n, m)) {
        const ggml_type_traits_cpu *traits = ggml_get_type_traits_cpu(k->type);
        if (traits->vec_dot_type != GGML_TYPE_F32) {
            q_row.resize(ggml_row_size(traits->vec_dot_type, d));
            ggml_get_type_traits_cpu(traits->vec_dot_type)
                ->from_float(reinterpret_cast<const float *>(qd), q_row.data(), d);
            qd = q_row.data();
        }
        for (int64_t j = 0; j < n; ++j) {
            if (m != nullptr && m[j] == -inf) {
                s[j] = -inf; // a closed key costs no product
                continue;
            }
            traits->vec_dot(static_cast<int>(d), s + j, 0, row_of(k, j0 + j, kv_head, batch), 0, qd, 0, 1);
        }
    }
    for (int64_t j = 0; j < n; ++j)
        if (s[j] != -inf) s[j] = s[j] * scale + (m != nullptr ? m[j] : 0.0f);
    float *out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + part * dst->nb[1]);
    out[1] = exp_shifted_row(s, n, &out[0]);
    float *acc = out + 2;
    std::fill(acc, acc + dv, 0.0f);
    if (simd_add_weighted(acc, s, n, v, row_of(v, j0, kv_head, batch))) return;
    for (int64_t j = 0; j < n; ++j) {
        if (s[j] == 0.0f) continue;
        const float *vr = f32_row(row_of(v, j0 + j, kv_head, batch), v->type, dv, v_row);
        for (int64_t c = 0; c < dv; ++c)
            acc[c] += s[j] * vr[c];
    }
}

void parts_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    const int64_t parts = dst->ne[1] * dst->ne[2];
    if (parts * dst->src[1]->ne[1] * (dst->src[0]->ne[0] + dst->src[2]->ne[0]) / dst->ne[1] >= k_pool_work &&
        fan_out(parts_custom, dst, nth, userdata))
        return;
    float scale;
    std::memcpy(&scale, &userdata, sizeof scale); // the scale travels in the user data's bits
    for (int64_t part = ith; part < parts; part += nth)
        part_sums(dst, part, scale);
}

// dst [dv, H, Tq, B] from the partial sums [2 + dv, splits, pairs]: each pair's parts merged.
void merge_custom(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *sums = dst->src[0];
    const int64_t dv = dst->ne[0], splits = sums->ne[1], pairs = sums->ne[2];
    for (int64_t pair = ith; pair < pairs; pair += nth) {
        const char *base = static_cast<const char *>(sums->data) + pair * sums->nb[2];
        float top = -std::numeric_limits<float>::infinity();
        for (int64_t s = 0; s < splits; ++s) {
            const float *p = reinterpret_cast<const float *>(base + s * sums->nb[1]);
            if (p[1] > 0.0f) top = std::max(top, p[0]);
        }
        float *row = static_cast<float *>(dst->data) + pair * dv;
        std::fill(row, row + dv, 0.0f);
        float sum = 0.0f;
        for (int64_t s = 0; s < splits; ++s) {
            const float *p = reinterpret_cast<const float *>(base + s * sums->nb[1]);
            if (!(p[1] > 0.0f)) continue;
            const float w = splits == 1 ? 1.0f : std::exp(p[0] - top);
            sum += w * p[1];
            for (int64_t c = 0; c < dv; ++c)
                row[c] += w * p[2 + c];
        }
        const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
        for (int64_t c = 0; c < dv; ++c)
            row[c] *= inv;
    }
}

bool rows_contiguous(const ggml_tensor *t) { return t->nb[0] == ggml_type_size(t->type); }

} // namespace

bool attention_decode_fits(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask) {
    if (q->type != GGML_TYPE_F32 || !rows_contiguous(q) || !rows_contiguous(k) || !rows_contiguous(v)) return false;
    if (!has_vec_dot(k->type) || (v->type != GGML_TYPE_F32 && v->type != GGML_TYPE_F16)) return false;
    const int64_t d = q->ne[0], n_q = q->ne[1], heads = q->ne[2], batches = q->ne[3], n_kv = k->ne[1];
    if (k->ne[0] != d || d % ggml_blck_size(k->type) != 0 || d > INT32_MAX) return false;
    if (d % ggml_blck_size(ggml_get_type_traits_cpu(k->type)->vec_dot_type) != 0) return false;
    const int64_t kv_heads = k->ne[2];
    if (kv_heads < 1 || heads % kv_heads != 0 || k->ne[3] != batches || v->ne[1] != n_kv || v->ne[2] != kv_heads ||
        v->ne[3] != batches)
        return false;
    if (mask != nullptr && (!attention_mask_fits(mask, n_kv, n_q, heads, batches) || !rows_contiguous(mask)))
        return false;
    return n_q >= 1 && n_q < k_attention_min_queries && n_kv >= 1;
}

ggml_tensor *attention_decode(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                              float scale) {
    if (!attention_decode_fits(q, k, v, mask)) return nullptr;
    const int64_t pairs = q->ne[1] * q->ne[2] * q->ne[3], n_kv = k->ne[1], dv = v->ne[0];
    const int64_t splits = std::clamp<int64_t>(std::min(n_kv / k_part_keys, k_max_parts / pairs), 1, n_kv);
    void *userdata = nullptr;
    std::memcpy(&userdata, &scale, sizeof scale);
    ggml_tensor *args[4] = {q, k, v, mask};
    ggml_tensor *sums = ggml_custom_4d(ctx, GGML_TYPE_F32, 2 + dv, splits, pairs, 1, args, mask != nullptr ? 4 : 3,
                                       parts_custom, GGML_N_TASKS_MAX, userdata);
    ggml_format_name(sums, "%s.parts", ggml_get_name(q));
    ggml_tensor *merge_args[1] = {sums};
    ggml_tensor *out = ggml_custom_4d(ctx, GGML_TYPE_F32, dv, q->ne[2], q->ne[1], q->ne[3], merge_args, 1, merge_custom,
                                      GGML_N_TASKS_MAX, nullptr);
    return out;
}

} // namespace ops
} // namespace velora
