/*
 * Adds graph nodes that project the encoder frames to one layer's keys and values and copy them
 * into views of the cache's cross tensors. Nothing is computed here: the cache rows change when
 * the graph runs.
 */
#include "common/decode/cross_kv.h"

namespace velora {
namespace decode {
namespace {

ggml_tensor *project(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x, WeightProduct product) {
    ggml_tensor *y = product(ctx, w, x);
    if (b == nullptr) return y;
    // With a bias the product is an inner node and is named after its weight; without one it is
    // the result, which the caller names.
    ggml_format_name(y, "%s.mm", ggml_get_name(w));
    return ggml_add(ctx, y, b);
}

ggml_tensor *rows(ggml_context *ctx, ggml_tensor *cache, int64_t d, int64_t first, int64_t n) {
    // The offset is in bytes: d 512 and first 256 in F16 give 512 * 256 * 2 = 262144.
    return ggml_view_1d(ctx, cache, d * n, static_cast<size_t>(first * d) * ggml_element_size(cache));
}

} // namespace

bool kv_cache_ready(const EncDecKvCache &c) {
    return c.self_k != nullptr && c.self_v != nullptr && c.cross_k != nullptr && c.cross_v != nullptr;
}

int cross_rows_per_layer(const EncDecKvCache &c, int T_enc) { return c.n_cross_rows > 0 ? c.n_cross_rows : T_enc; }

void store_cross_kv(ggml_context *ctx, ggml_cgraph *gf, const CrossProjection &p, EncDecKvCache &cache,
                    ggml_tensor *enc, int64_t first, int64_t n, int layer, const char *suffix, WeightProduct product) {
    const int64_t d = enc->ne[0];
    ggml_tensor *k = project(ctx, p.k_w, p.k_b, enc, product);
    ggml_tensor *v = project(ctx, p.v_w, p.v_b, enc, product);
    ggml_format_name(k, "dec.%d.cross_k%s", layer, suffix);
    ggml_format_name(v, "dec.%d.cross_v%s", layer, suffix);
    ggml_tensor *kd = rows(ctx, cache.cross_k, d, first, n);
    ggml_tensor *vd = rows(ctx, cache.cross_v, d, first, n);
    // No other node consumes the copies, so each is expanded into gf explicitly; otherwise the
    // stores would not be computed.
    ggml_build_forward_expand(gf, ggml_format_name(ggml_cpy(ctx, k, kd), "dec.%d.cross_k%s.store", layer, suffix));
    ggml_build_forward_expand(gf, ggml_format_name(ggml_cpy(ctx, v, vd), "dec.%d.cross_v%s.store", layer, suffix));
}

} // namespace decode
} // namespace velora
