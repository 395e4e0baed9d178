// The transformer decoder's batched graphs: the cross projection of several encoder outputs and one step of
// several sequences in lockstep, each sequence in its own rows of the batched cache.
#include <cstdio>

#include "common/decode/cross_kv.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/mat_vec_op.h"
#include "common/transformer_decoder/graphs.h"
#include "common/transformer_decoder/layers.h"
#include "common/whisper_encoder/parts.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace transformer_decoder {
namespace {

constexpr size_t k_batched_cross_nodes = 8192;
constexpr size_t k_batched_step_nodes = 16384;

using whisper_encoder::parts::linear;

// Reads the host flag from the weight itself, so each product follows where its own weight lives.
// It has the signature store_cross_kv takes as its product callback.
ggml_tensor *weight_product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    return ops::mul_mat_vec(ctx, w, x, ops::on_host(w));
}

// Runs one decoder block for S sequences with one new token each, x being (H, S). The new keys and
// values go into the cache first, then attention reads back through views of the same cache
// tensors, and each sub-layer output is added to the residual x.
ggml_tensor *batched_block(ggml_context *ctx, ggml_cgraph *gf, const DecoderBlock &b, const DecoderConfig &c,
                           KvCache &cache, const BatchedStepGraph &g, ggml_tensor *x, int layer, int T_max) {
    const int64_t H = c.d_model, S = g.n_seq, C = cache.n_ctx;
    const int heads = c.n_heads;
    const bool host = ops::on_host(cache.self_k);
    const size_t es = ggml_element_size(cache.self_k);
    char prefix[48];
    ggml_tensor *h = ops::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor *q = linear(ctx, h, b.self_q_w, b.self_q_b);
    ggml_tensor *k = linear(ctx, h, b.self_k_w, b.self_k_b);
    ggml_tensor *v = linear(ctx, h, b.self_v_w, b.self_v_b);
    // Layers follow each other in blocks of S * C rows, so with S = 2 and C = 448 layer 3 starts
    // at row 2688. S is the graph's n_seq, which may be below the cache's, so graphs sharing one
    // cache must be built with the same n_seq or their layer offsets disagree.
    const size_t off = static_cast<size_t>(layer) * S * C * H * es;
    ggml_tensor *kd = ggml_view_3d(ctx, cache.self_k, H, C, S, H * es, C * H * es, off);
    ggml_tensor *vd = ggml_view_3d(ctx, cache.self_v, H, C, S, H * es, C * H * es, off);
    // With the shape (H, 1, S) each sequence writes one row, chosen by its own kv_idx entry,
    // inside its own C rows. The writes are expanded into the graph here because the views below
    // take the cache tensor directly and have no edge to them; expanded later, attention could run
    // on stale rows.
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, kd, ggml_reshape_3d(ctx, k, H, 1, S), g.kv_idx));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, vd, ggml_reshape_3d(ctx, v, H, 1, S), g.kv_idx));
    const int64_t self_first = static_cast<int64_t>(layer) * S * C;
    ggml_tensor *kc = detail::head_view(ctx, cache.self_k, H, heads, g.n_kv, C, S, self_first);
    ggml_tensor *vc = detail::head_view(ctx, cache.self_v, H, heads, g.n_kv, C, S, self_first);
    std::snprintf(prefix, sizeof prefix, "step.%d.self", layer);
    ggml_tensor *a =
        detail::attend(ctx, ggml_reshape_3d(ctx, q, H, 1, S), kc, vc, g.self_mask, heads, true, host, prefix);
    x = ggml_add(ctx, x, linear(ctx, a, b.self_out_w, b.self_out_b));

    h = ops::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    q = linear(ctx, h, b.cross_q_w, b.cross_q_b);
    const int64_t cross_first = static_cast<int64_t>(layer) * S * cache.n_cross;
    // The stride between sequences is n_cross while only T_max rows are read. The mask has one row
    // per sequence, so clips of different lengths can share the graph.
    kc = detail::head_view(ctx, cache.cross_k, H, heads, T_max, cache.n_cross, S, cross_first);
    vc = detail::head_view(ctx, cache.cross_v, H, heads, T_max, cache.n_cross, S, cross_first);
    std::snprintf(prefix, sizeof prefix, "step.%d.cross", layer);
    a = detail::attend(ctx, ggml_reshape_3d(ctx, q, H, 1, S), kc, vc, g.cross_mask, heads, true, host, prefix);
    x = ggml_add(ctx, x, linear(ctx, a, b.cross_out_w, b.cross_out_b));
    return detail::feed_forward(ctx, b, c, x);
}

// Accepts fewer sequences or frames than the cache was made for; the builders add their own
// stricter checks.
bool batched_cache_fits(const KvCache &c, int T_max, int n_seq) {
    return decode::kv_cache_ready(c) && n_seq <= c.n_seq && T_max <= c.n_cross;
}

} // namespace

DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const DecoderView &w, const DecoderConfig &c,
                                          KvCache &cache, int T_max, int n_seq) {
    DecoderGraph g;
    if (ctx == nullptr || T_max < 1 || n_seq < 1) return g;
    // T_max must equal n_cross here: this graph stores layer l at row l * n_seq * T_max, while the
    // step reads it at l * n_seq * n_cross. A smaller T_max would put later layers where the step
    // does not look.
    if (!detail::decoder_bound(w, c) || !batched_cache_fits(cache, T_max, n_seq) || T_max != cache.n_cross) return g;
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_batched_cross_nodes);
    if (gf == nullptr) return g;
    const int64_t block = static_cast<int64_t>(n_seq) * T_max;
    g.encoder_out = detail::input(ctx, GGML_TYPE_F32, c.d_model, T_max, n_seq, 1, "dec.encoder_out");
    // Flattens the clips into one run of rows, so a single product per layer projects them all.
    // Clip s lands at rows s * T_max onward of the layer's block, for example rows 100 to 199 for
    // clip 1 with T_max = 100.
    ggml_tensor *enc = ggml_reshape_2d(ctx, g.encoder_out, c.d_model, block);
    for (int l = 0; l < c.n_layers; ++l) {
        const DecoderBlock &b = (*w.blocks)[static_cast<size_t>(l)];
        const decode::CrossProjection p{b.cross_k_w, b.cross_k_b, b.cross_v_w, b.cross_v_b};
        decode::store_cross_kv(ctx, gf, p, cache, enc, l * block, block, l, "_b", weight_product);
    }
    g.graph = gf;
    return g;
}

// Builds a step whose shapes are fixed by n_kv, T_max and n_seq; what changes between steps enters
// through the input tensors. A refused request returns with graph unset, and only the missing
// flash path is logged.
BatchedStepGraph build_step_graph_batched(ggml_context *ctx, const DecoderView &w, const DecoderConfig &c,
                                          KvCache &cache, int n_kv, int T_max, int n_seq, bool flash) {
    BatchedStepGraph g;
    if (ctx == nullptr || n_kv < 1 || T_max < 1 || n_seq < 1) return g;
    if (!flash) {
        log_msg(VELORA_LOG_ERROR, "%s step(batched): requires flash path", c.family);
        return g;
    }
    if (!detail::decoder_bound(w, c) || !batched_cache_fits(cache, T_max, n_seq) || n_kv > cache.n_ctx) return g;
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_batched_step_nodes);
    if (gf == nullptr) return g;
    g.n_kv = n_kv;
    g.n_seq = n_seq;
    g.token_ids = detail::input(ctx, GGML_TYPE_I32, n_seq, 1, 1, 1, "step.token_ids");
    g.pos_ids = detail::input(ctx, GGML_TYPE_I32, n_seq, 1, 1, 1, "step.pos_ids");
    g.kv_idx = detail::input(ctx, GGML_TYPE_I64, 1, n_seq, 1, 1, "step.kv_idx");
    // The masks are F16 from the start, so no cast node is needed. The sequence is in the fourth
    // dimension, which leaves the middle ones at 1 to broadcast over the heads and the single
    // query.
    g.self_mask = detail::input(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_seq, "step.self_mask");
    g.cross_mask = detail::input(ctx, GGML_TYPE_F16, T_max, 1, 1, n_seq, "step.cross_mask");
    ggml_tensor *x = detail::embed(ctx, w, g.token_ids, g.pos_ids); // (H, S)
    for (int l = 0; l < c.n_layers; ++l)
        x = batched_block(ctx, gf, (*w.blocks)[static_cast<size_t>(l)], c, cache, g, x, l, T_max);
    // Yields one token id per sequence, the largest logit of each of the S rows.
    g.argmax = ops::named(ggml_argmax(ctx, detail::head(ctx, w, x)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

} // namespace transformer_decoder
} // namespace velora
