// The cohere decoder graphs: the cross projection into the cache, the decoder over the cache for
// several new tokens, and the reusable one-token step.
#include <cmath>
#include <cstdio>

#include "arch/cohere/decoder_layers.h"
#include "arch/cohere/graphs.h"
#include "common/decode/cross_kv.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/mat_vec_op.h"
#include "common/whisper_encoder/parts.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace cohere {
namespace {

constexpr size_t k_cross_nodes = 4096;
constexpr size_t k_decoder_nodes = 8192;

using whisper_encoder::parts::linear;

// Passed to store_cross_kv as its matrix product. Whether the weight sits in host memory is asked
// for each weight, since mul_mat_vec takes that as an argument.
ggml_tensor *weight_product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    return ops::mul_mat_vec(ctx, w, x, ops::on_host(w));
}

// Writes a layer's new keys and values (H, n) into its self rows.
using KvWriter = void (*)(ggml_context *, ggml_cgraph *, CohereKvCache &, ggml_tensor *, ggml_tensor *, int layer,
                          int n_past, ggml_tensor *rows);

// Writer for graphs whose n_past is fixed when they are built: the target row is baked into the
// view. With n_ctx 1024, layer 2 and n_past 10, the first row is 2 * 1024 + 10 = 2058, and four
// new tokens fill rows 2058 to 2061.
void write_copy(ggml_context *ctx, ggml_cgraph *gf, CohereKvCache &c, ggml_tensor *k, ggml_tensor *v, int layer,
                int n_past, ggml_tensor *) {
    const int64_t H = k->ne[0], n = k->ne[1];
    const int64_t first = static_cast<int64_t>(layer) * c.n_ctx + n_past;
    // Nothing downstream uses the result of the copy, so it must be expanded into the graph
    // explicitly or it would never run.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, whisper_encoder::parts::cache_rows(ctx, c.self_k, H, first, n)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, whisper_encoder::parts::cache_rows(ctx, c.self_v, H, first, n)));
}

// Writer for the reusable step: the target row is a graph input, so the same graph can store at a
// different position on each run. The views span one layer's n_ctx rows, so the index in rows
// counts from the start of the layer, not of the cache.
void write_rows(ggml_context *ctx, ggml_cgraph *gf, CohereKvCache &c, ggml_tensor *k, ggml_tensor *v, int layer, int,
                ggml_tensor *rows) {
    const int64_t H = k->ne[0];
    const size_t es = ggml_element_size(c.self_k);
    // Byte offset of the layer's first row. With n_ctx 1024, H 1024 and F16 elements, layer 2
    // starts at 2 * 1024 * 1024 * 2 = 4194304 bytes.
    const size_t off = static_cast<size_t>(layer) * c.n_ctx * H * es;
    ggml_tensor *kd = ggml_view_2d(ctx, c.self_k, H, c.n_ctx, H * es, off);
    ggml_tensor *vd = ggml_view_2d(ctx, c.self_v, H, c.n_ctx, H * es, off);
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, kd, k, rows));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, vd, v, rows));
}

// One decoder block over the cache: self attention over the first n_kv rows, cross attention over
// the T cross rows, the feed-forward.
ggml_tensor *block(ggml_context *ctx, ggml_cgraph *gf, const CohereDecBlock &b, const CohereHParams &hp,
                   CohereKvCache &cache, int layer, ggml_tensor *x, int n_past, int n_kv, ggml_tensor *mask, int T,
                   bool flash, KvWriter write, ggml_tensor *rows) {
    const int64_t H = hp.dec_hidden_size;
    const int heads = hp.dec_n_heads;
    const bool host = ops::on_host(cache.self_k);
    char prefix[48];
    // Pre-norm: the sub-layers read the normalized h, while the residual additions below use the
    // unnormalized x.
    ggml_tensor *h = ops::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor *q = linear(ctx, h, b.self_q_w, b.self_q_b);
    // The new keys and values are expanded into the graph before the attention that reads them.
    // The views below refer to the cache tensor and not to the write, so this order alone makes
    // the new rows visible to the attention.
    write(ctx, gf, cache, linear(ctx, h, b.self_k_w, b.self_k_b), linear(ctx, h, b.self_v_w, b.self_v_b), layer, n_past,
          rows);
    // The view starts at the layer's row 0, not at n_past, so that the new tokens see the cached
    // rows as well as their own. With 10 cached rows and 4 new tokens, n_kv is 14.
    const int64_t self_first = static_cast<int64_t>(layer) * cache.n_ctx;
    ggml_tensor *kc = detail::head_view(ctx, cache.self_k, H, heads, n_kv, cache.n_ctx, 1, self_first);
    ggml_tensor *vc = detail::head_view(ctx, cache.self_v, H, heads, n_kv, cache.n_ctx, 1, self_first);
    std::snprintf(prefix, sizeof prefix, "dec.%d.self", layer);
    ggml_tensor *a =
        detail::attend(ctx, ggml_reshape_3d(ctx, q, H, q->ne[1], 1), kc, vc, mask, heads, flash, host, prefix);
    x = ggml_add(ctx, x, linear(ctx, a, b.self_out_w, b.self_out_b));

    h = ops::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    q = linear(ctx, h, b.cross_q_w, b.cross_q_b);
    // Layers are spaced by the cache's own row count, which may exceed T; only the first T rows
    // are viewed. build_cross_kv_graph uses the same spacing, and the two have to agree.
    const int64_t rows_per_layer = decode::cross_rows_per_layer(cache, T);
    kc = detail::head_view(ctx, cache.cross_k, H, heads, T, rows_per_layer, 1, layer * rows_per_layer);
    vc = detail::head_view(ctx, cache.cross_v, H, heads, T, rows_per_layer, 1, layer * rows_per_layer);
    std::snprintf(prefix, sizeof prefix, "dec.%d.cross", layer);
    // No mask: the single sequence may look at all T encoder frames.
    a = detail::attend(ctx, ggml_reshape_3d(ctx, q, H, q->ne[1], 1), kc, vc, nullptr, heads, flash, host, prefix);
    x = ggml_add(ctx, x, linear(ctx, a, b.cross_out_w, b.cross_out_b));
    return detail::feed_forward(ctx, b, hp, x);
}

// Accepts only a single-sequence cache. The rows are bounded twice, by the cache's capacity and by
// the decoder's maximum sequence length, because either can be the smaller.
bool cache_fits(const CohereKvCache &c, const CohereHParams &hp, int n_rows, int T) {
    return decode::kv_cache_ready(c) && c.n_seq == 1 && n_rows <= c.n_ctx && T <= decode::cross_rows_per_layer(c, T) &&
           n_rows <= hp.dec_max_seq_len;
}

} // namespace

// Has to be computed before a decoder or step graph reads the cache, since those only view the
// cross rows. The graph field is set last, so an early return hands back a record without a graph.
CohereDecoderGraph build_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                        CohereKvCache &cache, int T) {
    CohereDecoderGraph g;
    if (ctx == nullptr || T < 1) {
        log_msg(VELORA_LOG_ERROR, "cohere cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx), T);
        return g;
    }
    if (!detail::decoder_bound(w, hp) || !decode::kv_cache_ready(cache) || T > decode::cross_rows_per_layer(cache, T))
        return g;
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_cross_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "cohere cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    g.encoder_out = detail::input(ctx, GGML_TYPE_F32, hp.dec_hidden_size, T, 1, 1, "dec.encoder_out");
    const int64_t rows = decode::cross_rows_per_layer(cache, T);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const CohereDecBlock &b = w.dec_blocks[static_cast<size_t>(l)];
        const decode::CrossProjection p{b.cross_k_w, b.cross_k_b, b.cross_v_w, b.cross_v_b};
        // Layer l starts at row l * rows: with 500 rows per layer, layer 3 is stored from row
        // 1500.
        decode::store_cross_kv(ctx, gf, p, cache, g.encoder_out, l * rows, T, l, "", weight_product);
    }
    g.graph = gf;
    return g;
}

// Used for several tokens at once, such as a prompt. n_past is fixed in the graph, so another
// n_past or n_tokens needs a new build, and rows 0 to n_past - 1 must already hold the earlier
// tokens.
CohereDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                          CohereKvCache &cache, int n_tokens, int n_past, int T, bool want_argmax,
                                          bool flash) {
    CohereDecoderGraph g;
    if (ctx == nullptr || n_tokens < 1 || T < 1 || n_past < 0) {
        log_msg(VELORA_LOG_ERROR, "cohere decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, T);
        return g;
    }
    const int n_kv = n_past + n_tokens;
    if (!detail::decoder_bound(w, hp) || !cache_fits(cache, hp, n_kv, T)) {
        log_msg(VELORA_LOG_ERROR, "cohere decoder_kv: %d positions do not fit the cache (%d)", n_kv, cache.n_ctx);
        return g;
    }
    g.token_ids = detail::input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    g.pos_ids = detail::input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor *mask = nullptr;
    // A lone token may see every row up to its own, so it needs no mask. With 10 cached rows and 4
    // new tokens the mask is 14 wide and 4 high, and the caller must hide columns 11 to 13 from
    // the first new token.
    if (n_tokens >= 2) {
        g.causal_mask = detail::input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, 1, "dec.causal_mask");
        // The caller fills plain F32 values; the cast yields the F16 mask that ggml's flash
        // attention works with.
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_decoder_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "cohere decoder_kv: ggml_new_graph_custom failed");
        return CohereDecoderGraph{};
    }
    ggml_tensor *x = detail::embed(ctx, w, g.token_ids, g.pos_ids);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        x = block(ctx, gf, w.dec_blocks[static_cast<size_t>(l)], hp, cache, l, x, n_past, n_kv, mask, T, flash,
                  write_copy, nullptr);
        ggml_format_name(x, "dec.block.%d.out", l);
        // Marking it as an output keeps the allocator from reusing its memory, so the block's
        // result can still be read after the compute.
        ggml_set_output(x);
        g.block_outputs[static_cast<size_t>(l)] = x;
    }
    ggml_tensor *logits = detail::head(ctx, w, x);
    g.output = logits;
    // The log-softmax is skipped when the argmax is wanted, because it keeps the order of the
    // scores and would not change the winner.
    if (hp.head_log_softmax && !want_argmax) g.output = ggml_log(ctx, ggml_soft_max(ctx, logits));
    ops::named(g.output, "dec.logits");
    ggml_set_output(g.output);
    if (!want_argmax) {
        ggml_build_forward_expand(gf, g.output);
    } else {
        ggml_tensor *last = logits;
        // Only the last token's row predicts the next token. With 4 tokens the view starts 3 rows
        // in; with one token the logits are already that row.
        if (n_tokens > 1)
            last = ggml_cont(ctx, ggml_view_1d(ctx, logits, logits->ne[0], (n_tokens - 1) * logits->nb[1]));
        g.argmax = ops::named(ggml_argmax(ctx, last), "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(gf, g.output);
        ggml_build_forward_expand(gf, g.argmax);
    }
    g.graph = gf;
    return g;
}

// Built once and run for many tokens. Each run needs a fresh token id, position, cache row and
// mask. Attention covers all max_n_kv rows, so the mask must hide those not yet written: with
// max_n_kv 256 and the token at row 10, rows 0 to 10 stay visible and 11 to 255 are hidden.
CohereStepGraph build_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                 CohereKvCache &cache, int max_n_kv, int T, bool flash) {
    CohereStepGraph g;
    if (ctx == nullptr || max_n_kv < 1 || T < 1) {
        log_msg(VELORA_LOG_ERROR, "cohere step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "cohere step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    if (!detail::decoder_bound(w, hp) || !cache_fits(cache, hp, max_n_kv, T)) return g;
    g.token_id = detail::input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    g.pos_id = detail::input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    // I64, the index type given to ggml_set_rows in write_rows.
    g.kv_idx = detail::input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    // Declared as F16 with no cast in the graph, so the caller has to supply half floats here,
    // unlike the F32 causal mask of build_decoder_graph_kv.
    g.mask = detail::input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_decoder_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "cohere step: ggml_new_graph_custom failed");
        return CohereStepGraph{};
    }
    ggml_tensor *x = detail::embed(ctx, w, g.token_id, g.pos_id);
    // n_past is passed as 0 because write_rows ignores it and takes the row from kv_idx.
    for (int l = 0; l < hp.dec_n_layers; ++l)
        x = block(ctx, gf, w.dec_blocks[static_cast<size_t>(l)], hp, cache, l, x, 0, max_n_kv, g.mask, T, flash,
                  write_rows, g.kv_idx);
    g.argmax = ops::named(ggml_argmax(ctx, detail::head(ctx, w, x)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    // Recorded so that the caller can tell when the sequence outgrows this graph and a larger one
    // is needed.
    g.capacity = max_n_kv;
    g.graph = gf;
    return g;
}

} // namespace cohere
} // namespace velora
