/*
 * Builds the graph nodes of one decoder layer over a cached single stream, and the arg-max that
 * ends a step graph. decoder_layer_cached chains self-attention, cross-attention and feed-forward,
 * each normalised first and added back to x. New self keys and values reach the cache through the
 * caller's write callback, while the cross rows are only read and must have been filled by an
 * earlier graph. Nothing is computed here; the nodes run when the caller executes the graph.
 */
#include "common/moonshine_decoder/block.h"

#include <cstdio>

#include "common/decode/cross_kv.h"
#include "common/moonshine_decoder/layers.h"
#include "common/nn/argmax.h"
#include "common/nn/gelu.h"

namespace velora {
namespace moonshine_decoder {
namespace {

using namespace layers;

// Layer `layer` of a single-stream cache tensor as (head_dim, n, heads) over `n` of its `rows` rows.
ggml_tensor *layer_heads(ggml_context *ctx, ggml_tensor *cache, int64_t D, int64_t head_dim, int n_heads, int64_t n,
                         int64_t rows, int layer) {
    const size_t es = ggml_element_size(cache);
    // Heads lie side by side within each row of D values, so the strides alone split them without
    // a copy. With D=8, head_dim=4 and rows=10, layer 2 starts at element 160 and its head 1 at
    // element 164.
    return ggml_view_3d(ctx, cache, head_dim, n, n_heads, D * es, head_dim * es,
                        static_cast<size_t>(layer) * rows * D * es);
}

// Cross-attention of one layer over its T_enc cached cross rows (no mask), output projection included.
ggml_tensor *cross_attention(ggml_context *ctx, ggml_tensor *h, const DecoderBlock &b, decode::EncDecKvCache &cache,
                             int layer, int T_enc, const HeadGeometry &geo, int n_heads, bool flash) {
    const int64_t D = h->ne[0];
    // X is the distance between layers in rows and may exceed T_enc; it must equal the spacing
    // used when the cross rows were stored, or layers after the first read the wrong rows.
    const int X = decode::cross_rows_per_layer(cache, T_enc);
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "dec.%d.cross", layer);
    // No positions are passed, as the cross keys are stored from the encoder output without
    // positions too.
    ggml_tensor *q = project_heads(ctx, h, b.cross_q_w, nullptr, geo, n_heads, 0.0f);
    ggml_format_name(q, "%s.q_proj", prefix);
    ggml_tensor *k = layer_heads(ctx, cache.cross_k, D, geo.head_dim, n_heads, T_enc, X, layer);
    ggml_tensor *v = layer_heads(ctx, cache.cross_v, D, geo.head_dim, n_heads, T_enc, X, layer);
    ggml_format_name(k, "%s.k_cache", prefix);
    ggml_format_name(v, "%s.v_cache", prefix);
    const AttendOpts o{flash, ops::on_host(cache.cross_k), true, prefix};
    ggml_tensor *a = attend(ctx, by_head(ctx, q), k, v, nullptr, geo, o);
    return ggml_format_name(product(ctx, b.cross_out_w, a), "%s.proj", prefix);
}

} // namespace

ggml_tensor *decoder_layer_cached(ggml_context *ctx, const DecoderBlock &b, const DecoderConfig &c,
                                  decode::EncDecKvCache &cache, int layer, ggml_tensor *x, ggml_tensor *pos,
                                  int n_kv_span, ggml_tensor *self_mask, int T_enc, bool flash, const KvWriter &write) {
    const int64_t D = x->ne[0];
    const int H = c.n_heads;
    const HeadGeometry geo = head_geometry(c.d_model, H, c.pad_head_dim_to_multiple_of, c.partial_rotary_factor);
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "dec.%d.self", layer);
    ggml_tensor *h = ggml_format_name(norm(ctx, x, b.self_norm_w), "dec.%d.self_norm", layer);
    ggml_tensor *q = project_heads(ctx, h, b.self_q_w, pos, geo, H, c.rope_theta);
    ggml_tensor *k = project_heads(ctx, h, b.self_k_w, pos, geo, H, c.rope_theta);
    ggml_tensor *v = product(ctx, b.self_v_w, h);
    ggml_format_name(q, "dec.%d.q_new", layer);
    ggml_format_name(k, "dec.%d.k_new", layer);
    ggml_format_name(v, "dec.%d.v_new", layer);
    // The cache views below have no graph edge to this write, so it must be expanded first: node
    // order alone makes attention see the new rows.
    write(ggml_reshape_2d(ctx, k, D, x->ne[1]), v, layer);
    ggml_tensor *kc = layer_heads(ctx, cache.self_k, D, geo.head_dim, H, n_kv_span, cache.n_ctx, layer);
    ggml_tensor *vc = layer_heads(ctx, cache.self_v, D, geo.head_dim, H, n_kv_span, cache.n_ctx, layer);
    ggml_format_name(kc, "dec.%d.k_cache", layer);
    ggml_format_name(vc, "dec.%d.v_cache", layer);
    const AttendOpts o{flash, ops::on_host(cache.self_k), false, prefix};
    ggml_tensor *a = ggml_format_name(
        product(ctx, b.self_out_w, attend(ctx, by_head(ctx, q), kc, vc, self_mask, geo, o)), "%s.proj", prefix);
    x = ggml_format_name(ggml_add(ctx, x, a), "dec.%d.self_res", layer);
    h = ggml_format_name(norm(ctx, x, b.cross_norm_w), "dec.%d.cross_norm", layer);
    x = ggml_format_name(ggml_add(ctx, x, cross_attention(ctx, h, b, cache, layer, T_enc, geo, H, flash)),
                         "dec.%d.cross_res", layer);
    h = ggml_format_name(norm(ctx, x, b.ffn_norm_w), "dec.%d.ffn_norm", layer);
    ggml_tensor *f = ffn_swiglu(ctx, h, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    return ggml_add(ctx, x, ggml_format_name(f, "dec.%d.ffn.out", layer));
}

ggml_tensor *step_argmax(ggml_context *ctx, ggml_cgraph *gf, const DecoderWeights &w, ggml_tensor *x) {
    ggml_tensor *best = ops::argmax_lowest(ctx, logits(ctx, w, x, nullptr), ops::on_host(head_weight(w)));
    ggml_set_name(best, "step.argmax");
    // Marked as an output so that the allocator does not reuse its memory before the caller reads
    // the token.
    ggml_set_output(best);
    ggml_build_forward_expand(gf, best);
    return best;
}

} // namespace moonshine_decoder
} // namespace velora
