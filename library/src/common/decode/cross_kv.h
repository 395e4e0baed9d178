// The cross projection of an encoder-decoder: each decoder layer's keys and values of the encoder
// frames, computed once per window and stored in the cache's cross rows, which every decoder graph
// then reads.
#pragma once

#include <cstdint>

#include "common/decode/encdec_kv_cache.h"
#include "ggml.h"

namespace velora {
namespace decode {

// One layer's cross-attention key and value projections; a NULL bias is skipped.
struct CrossProjection {
    ggml_tensor *k_w = nullptr;
    ggml_tensor *k_b = nullptr;
    ggml_tensor *v_w = nullptr;
    ggml_tensor *v_b = nullptr;
};

// The weight product the family's graphs use: w · x.
using WeightProduct = ggml_tensor *(*)(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x);

// The cache holds its four tensors.
bool kv_cache_ready(const EncDecKvCache &cache);

// Cross rows per layer of a single-stream cache (its allocated rows, or T_enc before it has any).
int cross_rows_per_layer(const EncDecKvCache &cache, int T_enc);

// Projects enc (d_model rows of n frames, any shape of d_model x n values) with layer `layer`'s
// weights and copies its keys and values into cross rows first .. first + n - 1, expanded into gf.
// The tensors are named "dec.<layer>.cross_k<suffix>", "dec.<layer>.cross_v<suffix>" and their
// ".store" copies.
void store_cross_kv(ggml_context *ctx, ggml_cgraph *gf, const CrossProjection &p, EncDecKvCache &cache,
                    ggml_tensor *enc, int64_t first, int64_t n, int layer, const char *suffix, WeightProduct product);

} // namespace decode
} // namespace velora
