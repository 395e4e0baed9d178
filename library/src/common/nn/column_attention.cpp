/*
 * Computes attention over blocks of keys, so that the scores fit a small scratch buffer instead of
 * covering the whole key range at once. A key/value head is first unpacked by prepare_column_head
 * into a ColumnHead, which attend_query_columns then only reads, so one prepared head serves many
 * query blocks. For each key block the scores are formed, turned into unnormalised weights by
 * softmax_columns and multiplied into a transposed output. The Columns state carries the largest
 * score and the weight sum from block to block, and the division by the sum waits until the last
 * key has been seen.
 */
#include "common/nn/column_attention.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/nn/fast_exp.h"
#include "common/nn/sgemm_kernel.h"
#include "ggml-cpu.h"

namespace velora {
namespace ops {
namespace {

const char *row_at(const ggml_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Row i1 of one head as n F32 values: in place, or widened from F16 into `buffer`.
const float *f32_row(const ggml_tensor *t, int64_t i1, int64_t i2, int64_t i3, float *buffer, int64_t n) {
    // Types other than F16 are read as F32 in place and the buffer stays untouched, so callers
    // must use the returned pointer. A widened row lasts until the buffer is filled again.
    const char *src = row_at(t, i1, i2, i3);
    if (t->type != GGML_TYPE_F16) return reinterpret_cast<const float *>(src);
    ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(src), buffer, n);
    return buffer;
}

// The running softmax state of a block's query columns.
struct Columns {
    float largest[k_column_queries], sum[k_column_queries], shrink[k_column_queries];
};

// s (nk x n, rows n apart) <- e^(s - m) per column for m the column's largest score so far; the
// columns' sums and largest scores updated, shrink[c] the factor their earlier output takes.
void softmax_columns(float *s, int64_t nk, int64_t n, Columns &c) {
    // Starting from the earlier largest score keeps the exponents at or below 0, as
    // exp_nonpositive needs. With largest 2 and sum 1.5 so far, new scores 1 and 3 give maximum 3,
    // shrink e^-1 = 0.368, block sum e^-2 + 1 = 1.135 and a new sum of 1.5 x 0.368 + 1.135 =
    // 1.687.
    float block_max[k_column_queries], block_sum[k_column_queries];
    std::copy_n(c.largest, n, block_max);
    for (int64_t j = 0; j < nk; ++j) {
        const float *row = s + j * n;
        for (int64_t i = 0; i < n; ++i)
            block_max[i] = row[i] > block_max[i] ? row[i] : block_max[i];
    }
    for (int64_t i = 0; i < n; ++i) {
        // From -inf (nothing summed yet) the factor is 0.
        c.shrink[i] = exp_nonpositive(c.largest[i] - block_max[i]);
        // Overwritten only after shrink has been taken from the old value; the other order would
        // make the factor 1 and leave earlier output too large.
        c.largest[i] = block_max[i];
        block_sum[i] = 0.0f;
    }
    for (int64_t j = 0; j < nk; ++j) {
        float *row = s + j * n;
        for (int64_t i = 0; i < n; ++i) {
            const float e = exp_nonpositive(row[i] - block_max[i]);
            row[i] = e;
            block_sum[i] += e;
        }
    }
    for (int64_t i = 0; i < n; ++i)
        c.sum[i] = std::fma(c.sum[i], c.shrink[i], block_sum[i]);
}

} // namespace

// Callers ask this first, since attend_query_columns uses the packed kernel without testing for it
// and has no mask argument. A value width of 36 leaves 4 over and qualifies; 64 does not.
bool query_columns_fit(const ggml_tensor *v, const ggml_tensor *mask) {
    return packed_sgemm_available() && mask == nullptr && v->ne[0] % 16 != 0;
}

// Scaling the keys once here gives the same scores as scaling each product later. The values are
// stored transposed so that a range of keys is a range of columns in each row.
void prepare_column_head(const ggml_tensor *k, const ggml_tensor *v, float scale, int64_t kv_head, int64_t batch,
                         ColumnHead &h) {
    h.d = k->ne[0];
    h.dv = v->ne[0];
    h.n_kv = k->ne[1];
    h.keys.resize(static_cast<size_t>(h.n_kv * h.d));
    h.values_t.resize(static_cast<size_t>(h.dv * h.n_kv));
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(std::max(h.d, h.dv)));
    for (int64_t j = 0; j < h.n_kv; ++j) {
        const float *kr = f32_row(k, j, kv_head, batch, row.data(), h.d);
        float *dst = h.keys.data() + j * h.d;
        for (int64_t e = 0; e < h.d; ++e)
            dst[e] = kr[e] * scale;
        // The key row has been copied out by now, so the values may reuse the same buffer, which
        // is sized for the wider of the two.
        const float *vr = f32_row(v, j, kv_head, batch, row.data(), h.dv);
        for (int64_t e = 0; e < h.dv; ++e)
            h.values_t[static_cast<size_t>(e * h.n_kv + j)] = vr[e];
    }
}

void attend_query_columns(const ggml_tensor *q, const ColumnHead &h, int64_t q0, int64_t rows, int64_t head,
                          int64_t batch, float *out, int64_t ldo, float *scratch, int64_t share) {
    const int64_t d = h.d, n_kv = h.n_kv, dv = h.dv;
    // As many keys as the scratch holds for these queries, rounded down to a multiple of 16 and
    // kept within 16 to 256. A share of 5000 floats with 100 rows gives 50, so 48 keys. rows must
    // be at least 1, and the 16 x rows minimum is what makes the lower bound fit.
    const int64_t key_block = std::min<int64_t>(256, std::max<int64_t>(16, share / rows / 16 * 16));
    thread_local std::vector<float> out_t;
    out_t.resize(static_cast<size_t>(dv * rows));
    Columns c;
    std::fill_n(c.largest, rows, -std::numeric_limits<float>::infinity());
    std::fill_n(c.sum, rows, 0.0f);
    const WeightColumns queries{row_at(q, q0, head, batch), q->nb[1], 1, false};
    for (int64_t j0 = 0; j0 < n_kv; j0 += key_block) {
        const int64_t nk = std::min(key_block, n_kv - j0);
        packed_sgemm(h.keys.data() + j0 * d, d, 0, queries, scratch, rows, nk, rows, d, false); // scores [nk, rows]
        softmax_columns(scratch, nk, rows, c);
        // Output gathered so far was weighted against an older maximum and is rescaled before new
        // terms are added. The first block skips this, since out_t may still hold values from an
        // earlier call on this thread.
        if (j0 > 0)
            for (int64_t e = 0; e < dv; ++e)
                for (int64_t i = 0; i < rows; ++i)
                    out_t[static_cast<size_t>(e * rows + i)] *= c.shrink[i];
        const RowsMatrix probs{reinterpret_cast<const char *>(scratch), static_cast<size_t>(rows) * sizeof(float),
                               false};
        // Starting at column j0 with a stride of n_kv selects this block's keys from each value
        // row. The last argument is false for the first block, which overwrites out_t, and true
        // after that, which adds to it.
        packed_sgemm_rows(h.values_t.data() + j0, n_kv, probs, out_t.data(), rows, dv, rows, nk, j0 > 0);
    }
    for (int64_t i = 0; i < rows; ++i) {
        // Normalising and transposing back to one row per query happen together. A sum of 0 gives
        // the factor 0 instead of a division by zero.
        const float inv = c.sum[i] > 0.0f ? 1.0f / c.sum[i] : 0.0f;
        for (int64_t e = 0; e < dv; ++e)
            out[i * ldo + e] = out_t[static_cast<size_t>(e * rows + i)] * inv;
    }
}

} // namespace ops
} // namespace velora
