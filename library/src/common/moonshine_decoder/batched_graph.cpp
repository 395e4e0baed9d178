// Batched decoding: the cross projection of several encoder outputs and one step of several
// sequences in lockstep over a batched cache (fused attention per stream).
#include <cstdio>

#include "common/decode/cross_kv.h"
#include "common/moonshine_decoder/block.h"
#include "common/moonshine_decoder/graphs.h"
#include "common/moonshine_decoder/layers.h"
#include "common/nn/gelu.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace moonshine_decoder {
namespace {

using namespace layers;

constexpr size_t k_batched_cross_nodes = 8192;
constexpr size_t k_batched_step_nodes = 16384;

// Layer `layer` of a batched cache tensor as (head_dim, n, heads, S) over the first n of each
// stream's `rows` rows.
ggml_tensor *stream_view(ggml_context *ctx, ggml_tensor *cache, int64_t D, int64_t head_dim, int n_heads, int64_t n,
                         int64_t rows, int n_streams, int layer) {
    const size_t es = ggml_element_size(cache);
    const size_t off = static_cast<size_t>(layer) * n_streams * rows * D * es;
    return ggml_view_4d(ctx, cache, head_dim, n, n_heads, n_streams, D * es, head_dim * es, rows * D * es, off);
}

// Fused attention of one query per stream (D, S) over per-stream keys and values (`host`: the
// cache lies in a CPU buffer); result (D, S) before the output projection, intermediate tensors
// named after `prefix`.
ggml_tensor *stream_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                              const HeadGeometry &geo, int n_heads, int n_streams, bool host, const char *prefix) {
    ggml_tensor *qh = ggml_reshape_4d(ctx, q, geo.head_dim, n_heads, 1, n_streams);
    qh = ggml_permute(ctx, qh, 0, 2, 1, 3); // (head_dim, 1, heads, S)
    const AttendOpts o{true, host, false, prefix};
    ggml_tensor *a = attend(ctx, qh, k, v, mask, geo, o); // (D, 1 x S)
    return ggml_reshape_2d(ctx, a, geo.head_dim * n_heads, n_streams);
}

// The inputs of a batched step: S tokens, positions and cache rows, the self and cross masks.
void step_inputs(ggml_context *ctx, BatchStepGraph &g, int max_n_kv, int T_enc, int S) {
    g.token_ids = input(ctx, GGML_TYPE_I32, S, 1, 1, 1, "step.token_ids");
    g.pos_ids = input(ctx, GGML_TYPE_I32, S, 1, 1, 1, "step.pos_ids");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, S, 1, 1, "step.kv_idx");
    g.self_mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, S, "step.self_mask");
    g.cross_mask = input(ctx, GGML_TYPE_F16, T_enc, 1, 1, S, "step.cross_mask");
}

// One block of the batched step: the new keys and values stored at each stream's row, self and
// cross attention per stream, the gated feed-forward.
ggml_tensor *batched_block(ggml_context *ctx, ggml_cgraph *gf, const DecoderBlock &b, const DecoderConfig &c,
                           decode::EncDecKvCache &cache, const BatchStepGraph &g, ggml_tensor *x, int layer,
                           int T_enc) {
    const int64_t D = c.d_model;
    const int H = c.n_heads, S = g.n_streams, C = cache.n_ctx;
    const HeadGeometry geo = head_geometry(c.d_model, H, c.pad_head_dim_to_multiple_of, c.partial_rotary_factor);
    ggml_tensor *pos = ggml_reshape_1d(ctx, g.pos_ids, S);
    const size_t es = ggml_element_size(cache.self_k);
    const bool host = ops::on_host(cache.self_k);
    char prefix[48];
    ggml_tensor *h = norm(ctx, x, b.self_norm_w);
    ggml_tensor *q = project_heads(ctx, h, b.self_q_w, pos, geo, H, c.rope_theta);
    ggml_tensor *k = project_heads(ctx, h, b.self_k_w, pos, geo, H, c.rope_theta);
    ggml_tensor *v = ggml_mul_mat(ctx, b.self_v_w, h);
    const size_t off = static_cast<size_t>(layer) * S * C * D * es;
    ggml_tensor *kd = ggml_view_3d(ctx, cache.self_k, D, C, S, D * es, C * D * es, off);
    ggml_tensor *vd = ggml_view_3d(ctx, cache.self_v, D, C, S, D * es, C * D * es, off);
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, kd, ggml_reshape_3d(ctx, k, D, 1, S), g.kv_idx));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, vd, ggml_reshape_3d(ctx, v, D, 1, S), g.kv_idx));
    ggml_tensor *kc = stream_view(ctx, cache.self_k, D, geo.head_dim, H, g.max_n_kv, C, S, layer);
    ggml_tensor *vc = stream_view(ctx, cache.self_v, D, geo.head_dim, H, g.max_n_kv, C, S, layer);
    std::snprintf(prefix, sizeof prefix, "step.%d.self", layer);
    ggml_tensor *a = stream_attention(ctx, ggml_reshape_2d(ctx, q, D, S), kc, vc, g.self_mask, geo, H, S, host, prefix);
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.self_out_w, a));

    h = norm(ctx, x, b.cross_norm_w);
    q = ggml_mul_mat(ctx, b.cross_q_w, h);
    kc = stream_view(ctx, cache.cross_k, D, geo.head_dim, H, T_enc, cache.n_cross, S, layer);
    vc = stream_view(ctx, cache.cross_v, D, geo.head_dim, H, T_enc, cache.n_cross, S, layer);
    std::snprintf(prefix, sizeof prefix, "step.%d.cross", layer);
    a = stream_attention(ctx, q, kc, vc, g.cross_mask, geo, H, S, host, prefix);
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.cross_out_w, a));
    return ggml_add(ctx, x, ffn_swiglu(ctx, norm(ctx, x, b.ffn_norm_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b));
}

} // namespace

DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const DecoderWeights &w, const DecoderConfig &c,
                                          decode::EncDecKvCache &cache, int T_enc, int n_streams) {
    DecoderGraph g;
    if (ctx == nullptr || T_enc <= 0 || n_streams <= 0) return g;
    if (!decoder_bound(w, c) || !decode::kv_cache_ready(cache) || n_streams > cache.n_seq || T_enc > cache.n_cross)
        return g;
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_batched_cross_nodes);
    if (gf == nullptr) return g;
    const int64_t D = c.d_model;
    const int64_t block = static_cast<int64_t>(n_streams) * T_enc;
    ggml_tensor *enc = input(ctx, GGML_TYPE_F32, D, T_enc, n_streams, 1, "dec.encoder_out");
    ggml_tensor *enc2 = ggml_reshape_2d(ctx, enc, D, block);
    for (int l = 0; l < c.n_layers; ++l) {
        const DecoderBlock &b = (*w.blocks)[static_cast<size_t>(l)];
        const decode::CrossProjection p{b.cross_k_w, nullptr, b.cross_v_w, nullptr};
        decode::store_cross_kv(ctx, gf, p, cache, enc2, l * block, block, l, "_b", product);
    }
    g.encoder_out = enc;
    g.graph = gf;
    return g;
}

BatchStepGraph build_step_graph_batched(ggml_context *ctx, const DecoderWeights &w, const DecoderConfig &c,
                                        decode::EncDecKvCache &cache, int max_n_kv, int T_enc, int n_streams,
                                        bool flash) {
    BatchStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0 || n_streams <= 0) return g;
    if (!flash) {
        log_msg(VELORA_LOG_ERROR, "%s step(batched): requires flash path", c.family);
        return g;
    }
    if (!decoder_bound(w, c) || !decode::kv_cache_ready(cache) || n_streams > cache.n_seq || T_enc > cache.n_cross ||
        max_n_kv > cache.n_ctx)
        return g;
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_batched_step_nodes);
    if (gf == nullptr) return g;
    g.max_n_kv = max_n_kv;
    g.n_streams = n_streams;
    step_inputs(ctx, g, max_n_kv, T_enc, n_streams);
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.token_ids, n_streams)); // (D, S)
    for (int l = 0; l < c.n_layers; ++l)
        x = batched_block(ctx, gf, (*w.blocks)[static_cast<size_t>(l)], c, cache, g, x, l, T_enc);
    g.argmax = step_argmax(ctx, gf, w, x); // (S)
    g.graph = gf;
    return g;
}

} // namespace moonshine_decoder
} // namespace velora
