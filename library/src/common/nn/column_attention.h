// One head's block of queries in the blocked sgemm attention, computed with the queries as columns:
// scores (keys x queries) = scaled keys · queries^T, a running softmax down each column, and the
// output transposed, (value width x queries) = values^T · probabilities. For value widths that are
// no whole number of 16-wide vectors (moonshine's 36): the products' vectors then run along the
// queries, and no vector is left mostly empty.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace velora {
namespace ops {

// Queries per block of attend_query_columns.
constexpr int64_t k_column_queries = 256;

// Whether attend_query_columns takes the attention of v and mask: the packed kernel available, no
// mask and a value width that is no multiple of 16.
bool query_columns_fit(const ggml_tensor *v, const ggml_tensor *mask);

// One key/value head as attend_query_columns reads it, F32: the keys times the scale (n_kv rows of
// d) and the values transposed (dv rows of n_kv).
struct ColumnHead {
    std::vector<float> keys, values_t;
    int64_t d = 0, dv = 0, n_kv = 0;
};

// Key/value head `kv_head` of batch entry `batch` of k and v (F32 or F16, contiguous rows, [d, T, H,
// B] strides) into h.
void prepare_column_head(const ggml_tensor *k, const ggml_tensor *v, float scale, int64_t kv_head, int64_t batch,
                         ColumnHead &h);

// softmax(scale q k^T) v for queries [q0, q0 + rows) (rows <= k_column_queries) of query head `head`
// against all keys of the prepared head h, into rows of dv floats ldo apart from `out`: q F32 with
// contiguous rows. `scratch` holds `share` floats (at least 16 x rows).
void attend_query_columns(const ggml_tensor *q, const ColumnHead &h, int64_t q0, int64_t rows, int64_t head,
                          int64_t batch, float *out, int64_t ldo, float *scratch, int64_t share);

} // namespace ops
} // namespace velora
