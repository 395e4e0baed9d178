#include "common/nn/sgemm_attention.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/nn/column_attention.h"
#include "common/nn/fan_out.h"
#include "common/nn/fast_exp.h"
#include "common/nn/sgemm_kernel.h"
#include "common/nn/thread_scratch.h"
#include "ggml-cpu.h"
#include "platform/blas.h"

namespace velora {
namespace ops {

namespace {

// Blocks of 128 queries by blocks of keys, as many (whole blocks of 16) as the thread's share of
// scratch holds scores for; blocks of 256 queries where the share holds scores for all keys (or
// k_wide_keys of them) that wide: each block packs its keys once, so fewer blocks pack less.
constexpr int64_t k_query_block = 128, k_wide_query_block = 256, k_wide_keys = 512, k_key_unit = 16;

int64_t query_block(int64_t n_q, int64_t n_kv, int64_t share) {
    const bool wide = share / k_wide_query_block >= std::min(n_kv, k_wide_keys);
    return std::min(wide ? k_wide_query_block : k_query_block, n_q);
}

bool fits_int(int64_t v) { return v > 0 && v <= std::numeric_limits<int>::max(); }

bool rows_contiguous(const ggml_tensor *t) {
    const size_t es = ggml_type_size(t->type);
    return t->nb[0] == es && t->nb[1] % es == 0 && t->nb[2] % es == 0 && t->nb[3] % es == 0;
}

float *row_ptr(const ggml_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<float *>(static_cast<char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Rows [j0, j0 + n) of one head of k or v as F32 rows: in place for F32 (leading dimension the row
// stride), else converted from F16 into `buffer` (leading dimension the row width).
const float *f32_rows(const ggml_tensor *t, int64_t j0, int64_t n, int64_t head, int64_t batch,
                      std::vector<float> &buffer, int *ld) {
    if (t->type == GGML_TYPE_F32) {
        *ld = static_cast<int>(t->nb[1] / sizeof(float));
        return row_ptr(t, j0, head, batch);
    }
    const int64_t w = t->ne[0];
    buffer.resize(static_cast<size_t>(n * w));
    for (int64_t j = 0; j < n; ++j)
        ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(row_ptr(t, j0 + j, head, batch)),
                              buffer.data() + j * w, w);
    *ld = static_cast<int>(w);
    return buffer.data();
}

// The block's queries times the scale, rows of d: the products then give scaled scores, so that the
// scores need no pass of their own for it.
const float *scaled_queries(const ggml_tensor *q, int64_t q0, int64_t rows, int64_t head, int64_t batch, float scale,
                            std::vector<float> &buffer) {
    const int64_t d = q->ne[0];
    buffer.resize(static_cast<size_t>(rows * d));
    for (int64_t r = 0; r < rows; ++r) {
        const float *src = row_ptr(q, q0 + r, head, batch);
        float *dst = buffer.data() + r * d;
        for (int64_t e = 0; e < d; ++e)
            dst[e] = src[e] * scale;
    }
    return buffer.data();
}

// Adds columns [j0, j0 + n) of one mask row to `s` (F16 or F32 mask).
void add_mask_row(const ggml_tensor *mask, int64_t row, int64_t j0, int64_t head, int64_t batch, float *s, int64_t n) {
    const char *base = static_cast<const char *>(mask->data) + j0 * mask->nb[0] + row * mask->nb[1] +
                       (mask->ne[2] == 1 ? 0 : head) * mask->nb[2] + (mask->ne[3] == 1 ? 0 : batch) * mask->nb[3];
    if (mask->type == GGML_TYPE_F32) {
        const float *m = reinterpret_cast<const float *>(base);
        for (int64_t j = 0; j < n; ++j)
            s[j] += m[j];
    } else {
        // Widened a chunk at a time by the CPU backend's vectorised conversion.
        constexpr int64_t chunk = 256;
        float wide[chunk];
        const ggml_fp16_t *m = reinterpret_cast<const ggml_fp16_t *>(base);
        for (int64_t j0 = 0; j0 < n; j0 += chunk) {
            const int64_t len = std::min(chunk, n - j0);
            ggml_cpu_fp16_to_fp32(m + j0, wide, len);
            for (int64_t j = 0; j < len; ++j)
                s[j0 + j] += wide[j];
        }
    }
}

// One head's block of queries against all keys, block of keys by block, with a running softmax:
// each row keeps its largest score so far and the sum of its exponentials; when a block raises the
// largest score, the row's sums and output so far are scaled down to it. Query head `head` reads
// key/value head `kv_head`.
void attend_block(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask,
                  float scale, int64_t q0, int64_t rows, int64_t head, int64_t kv_head, int64_t batch, float *out,
                  int64_t ldo, int64_t key_block, float *s) {
    const int64_t d = q->ne[0], n_kv = k->ne[1], dv = v->ne[0];
    const float neg_inf = -std::numeric_limits<float>::infinity();
    thread_local std::vector<float> k_rows, v_rows, q_rows;
    float largest[k_wide_query_block], sum[k_wide_query_block];
    std::fill(largest, largest + rows, neg_inf);
    std::fill(sum, sum + rows, 0.0f);
    for (int64_t j0 = 0; j0 < n_kv; j0 += key_block) {
        const int64_t nk = std::min(key_block, n_kv - j0);
        const bool packed = packed_sgemm_available();
        if (packed) {
            if (j0 == 0) scaled_queries(q, q0, rows, head, batch, scale, q_rows);
            const WeightColumns keys{reinterpret_cast<const char *>(row_ptr(k, j0, kv_head, batch)), k->nb[1], 1,
                                     k->type == GGML_TYPE_F16};
            packed_sgemm(q_rows.data(), d, 0, keys, s, nk, rows, nk, d, false);
        } else {
            int ldk = 0;
            const float *kb = f32_rows(k, j0, nk, kv_head, batch, k_rows, &ldk);
            platform::sgemm_a_bt(static_cast<int>(rows), static_cast<int>(nk), static_cast<int>(d),
                                 row_ptr(q, q0, head, batch), static_cast<int>(q->nb[1] / sizeof(float)), kb, ldk, s,
                                 static_cast<int>(nk), scale);
        }
        for (int64_t r = 0; r < rows; ++r) {
            float *row = s + r * nk;
            if (mask != nullptr) add_mask_row(mask, q0 + r, j0, head, batch, row, nk);
            const float mx = std::max(largest[r], row_max(row, nk));
            // Rows masked so far (all scores -inf) keep zero exponentials.
            const float base = mx > neg_inf ? mx : 0.0f;
            const float e = exp_row(row, nk, base);
            if (j0 > 0 && mx > largest[r]) {
                // From -inf (all masked so far, nothing summed yet) the factor is 0.
                const float shrink = exp_nonpositive(largest[r] - base);
                sum[r] *= shrink;
                for (int64_t c = 0; c < dv; ++c)
                    out[r * ldo + c] *= shrink;
            }
            largest[r] = mx;
            sum[r] += e;
        }
        if (packed) {
            const RowsMatrix values{reinterpret_cast<const char *>(row_ptr(v, j0, kv_head, batch)), v->nb[1],
                                    v->type == GGML_TYPE_F16};
            packed_sgemm_rows(s, nk, values, out, ldo, rows, dv, nk, j0 > 0);
        } else {
            int ldv = 0;
            const float *vb = f32_rows(v, j0, nk, kv_head, batch, v_rows, &ldv);
            platform::sgemm_a_b(static_cast<int>(rows), static_cast<int>(dv), static_cast<int>(nk), s,
                                static_cast<int>(nk), vb, ldv, out, static_cast<int>(ldo), j0 == 0 ? 0.0f : 1.0f);
        }
    }
    for (int64_t r = 0; r < rows; ++r) {
        const float inv = sum[r] > 0.0f ? 1.0f / sum[r] : 0.0f;
        for (int64_t c = 0; c < dv; ++c)
            out[r * ldo + c] *= inv;
    }
}

void attention_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(attention_custom, dst, nth, userdata)) return;
    const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[3];
    float scale;
    std::memcpy(&scale, &userdata, sizeof scale);
    const int64_t n_q = q->ne[1], heads = q->ne[2], batches = q->ne[3], group = heads / k->ne[2];
    const int64_t floats = static_cast<int64_t>(thread_scratch_share(nth));
    const bool by_columns = query_columns_fit(v, mask);
    const int64_t block = by_columns ? std::min(k_column_queries, n_q) : query_block(n_q, k->ne[1], floats);
    const int64_t n_blocks = (n_q + block - 1) / block;
    const int64_t share = floats / block;
    const int64_t key_block = std::min(k->ne[1], std::max(k_key_unit, share / k_key_unit * k_key_unit));
    float *scores = thread_scratch(nth); // block x key_block floats fit the share
    // dst [dv, H, Tq, B]: a block's rows of one head lie H * dv apart.
    const int64_t ldo = static_cast<int64_t>(dst->nb[2] / sizeof(float));
    const int64_t items = batches * heads * n_blocks;
    if (by_columns) {
        // A run of items each: the blocks of a head follow one another, its keys and values prepared once.
        thread_local ColumnHead prepared;
        int64_t prepared_for = -1;
        const int64_t per = (items + nth - 1) / nth;
        for (int64_t item = per * ith; item < std::min(items, per * (ith + 1)); ++item) {
            const int64_t blk = item % n_blocks, head = item / n_blocks % heads, batch = item / n_blocks / heads;
            const int64_t q0 = blk * block, kv = batch * k->ne[2] + head / group;
            if (kv != prepared_for) prepare_column_head(k, v, scale, head / group, batch, prepared);
            prepared_for = kv;
            attend_query_columns(q, prepared, q0, std::min(block, n_q - q0), head, batch, row_ptr(dst, head, q0, batch),
                                 ldo, scores, floats);
        }
        return;
    }
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t blk = item % n_blocks, head = item / n_blocks % heads, batch = item / n_blocks / heads;
        const int64_t q0 = blk * block, rows = std::min(block, n_q - q0);
        attend_block(q, k, v, mask, scale, q0, rows, head, head / group, batch, row_ptr(dst, head, q0, batch), ldo,
                     key_block, scores);
    }
}

} // namespace

bool attention_mask_fits(const ggml_tensor *mask, int64_t n_kv, int64_t n_q, int64_t heads, int64_t batches) {
    return (mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16) && mask->ne[0] == n_kv && mask->ne[1] >= n_q &&
           (mask->ne[2] == 1 || mask->ne[2] == heads) && (mask->ne[3] == 1 || mask->ne[3] == batches);
}

bool attention_sgemm_fits(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask) {
    return attention_sgemm_fits(q, k, v, mask, k_attention_min_queries);
}

bool attention_sgemm_fits(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask,
                          int64_t min_queries) {
    if (q->type != GGML_TYPE_F32 || (k->type != GGML_TYPE_F32 && k->type != GGML_TYPE_F16) || v->type != k->type)
        return false;
    for (const ggml_tensor *t : {q, k, v})
        if (!rows_contiguous(t)) return false;
    const int64_t n_q = q->ne[1], n_kv = k->ne[1], heads = q->ne[2], batches = q->ne[3], kv_heads = k->ne[2];
    if (k->ne[0] != q->ne[0] || v->ne[1] != n_kv || kv_heads < 1 || heads % kv_heads != 0 || v->ne[2] != kv_heads ||
        k->ne[3] != batches || v->ne[3] != batches)
        return false;
    if (mask != nullptr && (!attention_mask_fits(mask, n_kv, n_q, heads, batches) || !rows_contiguous(mask)))
        return false;
    const int64_t ld_out = v->ne[0] * heads;
    for (const ggml_tensor *t : {q, k, v})
        if (!fits_int(static_cast<int64_t>(t->nb[1] / ggml_type_size(t->type)))) return false;
    return n_q >= std::max<int64_t>(min_queries, 1) && fits_int(n_q) && fits_int(n_kv) && fits_int(q->ne[0]) &&
           fits_int(v->ne[0]) && fits_int(ld_out);
}

ggml_tensor *attention_sgemm(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                             float scale) {
    return attention_sgemm(ctx, q, k, v, mask, scale, k_attention_min_queries);
}

ggml_tensor *attention_sgemm(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                             float scale, int64_t min_queries) {
    if (!attention_sgemm_fits(q, k, v, mask, min_queries)) return nullptr;
    ggml_tensor *args[4] = {q, k, v, mask};
    void *userdata = nullptr;
    static_assert(sizeof scale <= sizeof userdata, "the scale travels in the user-data pointer");
    std::memcpy(&userdata, &scale, sizeof scale);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3], args, mask != nullptr ? 4 : 3,
                          attention_custom, GGML_N_TASKS_MAX, userdata);
}

} // namespace ops
} // namespace velora
