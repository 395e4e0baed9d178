// Batched whisper decoding: the cross projection of several encoder outputs and one step of several
// sequences in lockstep over a batched cache.
#include <cmath>
#include <cstdio>

#include "arch/whisper/decoder_parts.h"
#include "arch/whisper/graph_parts.h"
#include "arch/whisper/graphs.h"
#include "common/decode/cross_kv.h"
#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace whisper {
namespace {

// Node capacities given to new_graph; the step graph holds whole decoder layers and gets twice the
// room of the projection.
constexpr size_t k_batched_cross_nodes = 8192;
constexpr size_t k_batched_step_nodes = 16384;

// (D, S) as (head_dim, 1, heads, S), contiguous.
ggml_tensor *stream_heads(ggml_context *ctx, ggml_tensor *x, int n_heads, int n_streams) {
    // With D = 384 and 6 heads, (384, S) becomes (64, 6, 1, S) and, after the permute, (64, 1, 6,
    // S): one query position per stream. The copy is needed because a permute only changes
    // strides.
    const int64_t hd = x->ne[0] / n_heads;
    ggml_tensor *r = ggml_reshape_4d(ctx, x, hd, n_heads, 1, n_streams);
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

// Layer `layer` of a batched cache tensor as (head_dim, n, heads, S) over its first n rows per stream;
// each stream holds `rows` rows.
ggml_tensor *stream_view(ggml_context *ctx, ggml_tensor *cache, int64_t D, int n_heads, int64_t n, int64_t rows,
                         int n_streams, int layer) {
    // The heads lie side by side in one row of D values, so the view steps D elements between
    // rows, head_dim between heads and rows * D between streams. For layer 2 with 4 streams, 448
    // rows, D = 384 and 2-byte elements, the offset is 2 * 4 * 448 * 384 * 2 = 2752512 bytes.
    const size_t es = ggml_element_size(cache);
    const int64_t hd = D / n_heads;
    const size_t off = static_cast<size_t>(layer) * n_streams * rows * D * es;
    return ggml_view_4d(ctx, cache, hd, n, n_heads, n_streams, D * es, hd * es, rows * D * es, off);
}

// x + the output projection of the fused attention of q (D, S) over each stream's cached rows
// (`host`: the cache lies in a CPU buffer); intermediate tensors are named after `prefix`.
ggml_tensor *stream_attention(ggml_context *ctx, ggml_tensor *x, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v,
                              ggml_tensor *mask, ggml_tensor *out_w, ggml_tensor *out_b, int n_heads, int n_streams,
                              bool host, const char *prefix) {
    // The query holds one position per stream, so the attention result has D * S values and
    // reshapes straight back to (D, S) for the output projection and the residual.
    const int64_t D = x->ne[0];
    ggml_tensor *qh = stream_heads(ctx, q, n_heads, n_streams);
    ggml_format_name(qh, "%s.heads", ggml_get_name(q));
    ggml_tensor *a = ops::attention(ctx, qh, k, v, ops::attention_params(D / n_heads, mask, true, host, prefix));
    a = detail::linear(ctx, ggml_reshape_2d(ctx, a, D, n_streams), out_w, out_b);
    ggml_format_name(a, "%s.proj", prefix);
    return ggml_add(ctx, x, a);
}

} // namespace

// Builds the graph that projects the encoder outputs of n_streams windows into the cache's cross
// rows. It must be computed before a batched step reads them. A refused request returns a result
// whose graph is NULL.
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                                 decode::EncDecKvCache &cache, int T_enc, int n_streams) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || T_enc <= 0 || n_streams <= 0) return g;
    // The cache may be larger than the request in streams and frames, but not smaller.
    if (!detail::decoder_bound(w, hp) || !decode::kv_cache_ready(cache) || n_streams > cache.n_seq ||
        T_enc > cache.n_cross) {
        log_msg(VELORA_LOG_ERROR,
                "whisper cross_kv(batched): cache of %d streams x %d frames does not fit %d streams x %d frames",
                cache.n_seq, cache.n_cross, n_streams, T_enc);
        return g;
    }
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_batched_cross_nodes);
    if (gf == nullptr) return g;
    const int64_t D = hp.decoder.d_model;
    ggml_tensor *enc = ops::input(ctx, GGML_TYPE_F32, D, T_enc, n_streams, 1, "dec.encoder_out");
    for (int l = 0; l < hp.decoder.n_layers; ++l) {
        // Layers are packed by this call's own counts, not by the cache's capacity: 4 streams of
        // 1500 frames take 6000 rows, so layer 2 starts at row 12000. The step graph must be built
        // with the same n_streams and T_enc, or it reads the wrong rows.
        const int64_t block = static_cast<int64_t>(n_streams) * T_enc;
        detail::store_cross_kv(ctx, gf, w.dec_blocks[static_cast<size_t>(l)], cache, enc, l * block, block, l, "_b");
    }
    g.encoder_out = enc;
    g.graph = gf;
    return g;
}

// Builds one decoder step for n_streams sequences at once: each layer stores the new key and
// value, attends over the cached self rows, then over the cross rows, then runs the feed-forward
// part. Tokens, positions, cache rows and masks are inputs, so the graph can serve later steps
// whose rows stay below max_n_kv.
WhisperStepGraph build_step_graph_batched(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                          decode::EncDecKvCache &cache, int max_n_kv, int T_enc, int n_streams,
                                          bool flash) {
    WhisperStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0 || n_streams <= 0) return g;
    // stream_attention always asks for fused attention, so there is no other path to fall back on.
    if (!flash) {
        log_msg(VELORA_LOG_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    if (!detail::decoder_bound(w, hp) || !decode::kv_cache_ready(cache) || n_streams > cache.n_seq ||
        T_enc > cache.n_cross || max_n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR,
                "whisper step(batched): cache of %d streams x %d rows x %d frames does not fit %d x %d x %d",
                cache.n_seq, cache.n_ctx, cache.n_cross, n_streams, max_n_kv, T_enc);
        return g;
    }
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_batched_step_nodes);
    if (gf == nullptr) return g;
    const int64_t D = hp.decoder.d_model;
    // S is the number of streams in this step and C the cache's full row capacity; both enter the
    // self cache offsets below.
    const int H = hp.decoder.n_heads, S = n_streams, C = cache.n_ctx;
    g.token_id = ops::input(ctx, GGML_TYPE_I32, S, 1, 1, 1, "step.token_ids");
    g.pos_id = ops::input(ctx, GGML_TYPE_I32, S, 1, 1, 1, "step.pos_ids");
    // One row index per stream, so sequences of different lengths can advance in the same step.
    g.kv_idx = ops::input(ctx, GGML_TYPE_I64, 1, S, 1, 1, "step.kv_idx");
    // Each stream has its own mask row, and the size of 1 in the head dimension shares it among
    // the heads. Rows that a stream has not filled yet must be masked here.
    g.self_mask = ops::input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, S, "step.self_mask");
    g.cross_mask = ops::input(ctx, GGML_TYPE_F16, T_enc, 1, 1, S, "step.cross_mask");

    ggml_tensor *x = detail::embed(ctx, w, g.token_id, g.pos_id, "step.embed_b"); // (D, S)
    char prefix[48];
    const bool host = ops::on_host(cache.self_k);
    const size_t es = ggml_element_size(cache.self_k);
    for (int l = 0; l < hp.decoder.n_layers; ++l) {
        const WhisperDecBlock &b = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor *h = ops::layer_norm(ctx, x, b.self_norm_w, b.self_norm_b);
        ggml_format_name(h, "step.%d.self_norm", l);
        ggml_tensor *q = detail::linear(ctx, h, b.self_q_w, b.self_q_b);
        ggml_tensor *k = detail::linear(ctx, h, b.self_k_w, nullptr);
        ggml_tensor *v = detail::linear(ctx, h, b.self_v_w, b.self_v_b);
        // Each layer takes S * C rows, with the full C even when max_n_kv is smaller. Building a
        // later step with another stream count would shift every layer after the first away from
        // its stored rows.
        const size_t off = static_cast<size_t>(l) * S * C * D * es;
        ggml_tensor *kd = ggml_view_3d(ctx, cache.self_k, D, C, S, D * es, C * D * es, off);
        ggml_tensor *vd = ggml_view_3d(ctx, cache.self_v, D, C, S, D * es, C * D * es, off);
        // The reshape gives each stream one row of D values, which is written at that stream's own
        // index from kv_idx.
        ggml_tensor *ks = ggml_set_rows(ctx, kd, ggml_reshape_3d(ctx, k, D, 1, S), g.kv_idx);
        ggml_tensor *vs = ggml_set_rows(ctx, vd, ggml_reshape_3d(ctx, v, D, 1, S), g.kv_idx);
        // The stores are put into the graph before the attention that follows. The views below
        // read the cache tensor and not the result of the store, so nothing else orders them;
        // expanded later, the step could miss its own key and value.
        ggml_build_forward_expand(gf, ggml_format_name(ks, "step.%d.k_b.store", l));
        ggml_build_forward_expand(gf, ggml_format_name(vs, "step.%d.v_b.store", l));
        ggml_format_name(q, "step.%d.self_q", l);
        // The view covers the first max_n_kv of the C rows in each stream, so the row written in
        // this step must be below max_n_kv to be attended to.
        ggml_tensor *kc =
            ggml_format_name(stream_view(ctx, cache.self_k, D, H, max_n_kv, C, S, l), "step.%d.self_k", l);
        ggml_tensor *vc =
            ggml_format_name(stream_view(ctx, cache.self_v, D, H, max_n_kv, C, S, l), "step.%d.self_v", l);
        std::snprintf(prefix, sizeof prefix, "step.%d.self", l);
        x = stream_attention(ctx, x, q, kc, vc, g.self_mask, b.self_out_w, b.self_out_b, H, S, host, prefix);
        ggml_format_name(x, "step.%d.self_res", l);

        h = ops::layer_norm(ctx, x, b.cross_norm_w, b.cross_norm_b);
        ggml_format_name(h, "step.%d.cross_norm", l);
        q = detail::linear(ctx, h, b.cross_q_w, b.cross_q_b);
        ggml_format_name(q, "step.%d.cross_q", l);
        // T_enc is passed as the rows per stream too, matching the tight packing that
        // build_cross_kv_graph_batched writes.
        kc = ggml_format_name(stream_view(ctx, cache.cross_k, D, H, T_enc, T_enc, S, l), "step.%d.cross_k", l);
        vc = ggml_format_name(stream_view(ctx, cache.cross_v, D, H, T_enc, T_enc, S, l), "step.%d.cross_v", l);
        std::snprintf(prefix, sizeof prefix, "step.%d.cross", l);
        x = stream_attention(ctx, x, q, kc, vc, g.cross_mask, b.cross_out_w, b.cross_out_b, H, S, host, prefix);
        ggml_format_name(x, "step.%d.cross_res", l);

        std::snprintf(prefix, sizeof prefix, "step.%d.ffn", l);
        x = detail::ffn_residual(ctx, x, b.ffn_norm_w, b.ffn_norm_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, prefix);
        ggml_format_name(x, "step.block.%d.out_b", l);
    }
    // Adds the final stage on x and fills in g, which already carries the input handles set above.
    detail::finish_step_graph(ctx, gf, w, x, "step.logits_raw_b", max_n_kv, g);
    g.n_streams = S;
    return g;
}

} // namespace whisper
} // namespace velora
