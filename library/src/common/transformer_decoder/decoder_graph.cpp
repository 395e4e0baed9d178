// The transformer decoder graphs: the cross projection into the cache, the decoder over the cache for
// several new tokens, and the reusable one-token step.
#include <cmath>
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

constexpr size_t k_cross_nodes = 4096;

using whisper_encoder::parts::linear;

// Product callback for store_cross_kv, taking the host flag from the weight being multiplied.
ggml_tensor *weight_product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    return ops::mul_mat_vec(ctx, w, x, ops::on_host(w));
}

// Writes a layer's new keys and values (H, n) into its self rows.
using KvWriter = void (*)(ggml_context *, ggml_cgraph *, KvCache &, ggml_tensor *, ggml_tensor *, int layer, int n_past,
                          ggml_tensor *rows);

// Copies the n new rows to a place fixed when the graph is built: layer 2 with n_ctx = 448 and
// n_past = 4 starts at row 900. The graph therefore serves only that n_past, and the row input is
// ignored.
void write_copy(ggml_context *ctx, ggml_cgraph *gf, KvCache &c, ggml_tensor *k, ggml_tensor *v, int layer, int n_past,
                ggml_tensor *) {
    const int64_t H = k->ne[0], n = k->ne[1];
    const int64_t first = static_cast<int64_t>(layer) * c.n_ctx + n_past;
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, whisper_encoder::parts::cache_rows(ctx, c.self_k, H, first, n)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, whisper_encoder::parts::cache_rows(ctx, c.self_v, H, first, n)));
}

// Takes the destination row from an input tensor instead of n_past, so one built graph can write a
// different position at each run. The views cover the layer's whole n_ctx rows, which makes the
// index relative to the layer.
void write_rows(ggml_context *ctx, ggml_cgraph *gf, KvCache &c, ggml_tensor *k, ggml_tensor *v, int layer, int,
                ggml_tensor *rows) {
    const int64_t H = k->ne[0];
    const size_t es = ggml_element_size(c.self_k);
    const size_t off = static_cast<size_t>(layer) * c.n_ctx * H * es;
    ggml_tensor *kd = ggml_view_2d(ctx, c.self_k, H, c.n_ctx, H * es, off);
    ggml_tensor *vd = ggml_view_2d(ctx, c.self_v, H, c.n_ctx, H * es, off);
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, kd, k, rows));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, vd, v, rows));
}

// The three sub-layer outputs of one block, each the term added to the residual stream.
struct SublayerTaps {
    ggml_tensor *self_attn = nullptr, *cross_attn = nullptr, *ffn = nullptr;
};

// One decoder block over the cache: self attention over the first n_kv rows, cross attention over
// the T cross rows, the feed-forward.
ggml_tensor *block(ggml_context *ctx, ggml_cgraph *gf, const DecoderBlock &b, const DecoderConfig &c, KvCache &cache,
                   int layer, ggml_tensor *x, int n_past, int n_kv, ggml_tensor *mask, int T, bool flash,
                   KvWriter write, ggml_tensor *rows, SublayerTaps *taps = nullptr) {
    const int64_t H = c.d_model;
    const int heads = c.n_heads;
    const bool host = ops::on_host(cache.self_k);
    char prefix[48];
    ggml_tensor *h = ops::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor *q = linear(ctx, h, b.self_q_w, b.self_q_b);
    // The writer expands its nodes into the graph before the views below are used. Those views
    // read the cache tensors directly and do not depend on the writes, so this order is what lets
    // the new tokens attend to their own rows.
    write(ctx, gf, cache, linear(ctx, h, b.self_k_w, b.self_k_b), linear(ctx, h, b.self_v_w, b.self_v_b), layer, n_past,
          rows);
    const int64_t self_first = static_cast<int64_t>(layer) * cache.n_ctx;
    ggml_tensor *kc = detail::head_view(ctx, cache.self_k, H, heads, n_kv, cache.n_ctx, 1, self_first);
    ggml_tensor *vc = detail::head_view(ctx, cache.self_v, H, heads, n_kv, cache.n_ctx, 1, self_first);
    std::snprintf(prefix, sizeof prefix, "dec.%d.self", layer);
    ggml_tensor *a =
        detail::attend(ctx, ggml_reshape_3d(ctx, q, H, q->ne[1], 1), kc, vc, mask, heads, flash, host, prefix);
    ggml_tensor *self_out = linear(ctx, a, b.self_out_w, b.self_out_b);
    x = ggml_add(ctx, x, self_out);

    h = ops::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    q = linear(ctx, h, b.cross_q_w, b.cross_q_b);
    // The same helper sets the offsets in build_cross_kv_graph, so reads land on the rows that
    // were written there. Both graphs must be built with the same T for the strides to agree.
    const int64_t rows_per_layer = decode::cross_rows_per_layer(cache, T);
    kc = detail::head_view(ctx, cache.cross_k, H, heads, T, rows_per_layer, 1, layer * rows_per_layer);
    vc = detail::head_view(ctx, cache.cross_v, H, heads, T, rows_per_layer, 1, layer * rows_per_layer);
    std::snprintf(prefix, sizeof prefix, "dec.%d.cross", layer);
    // No mask is passed: there is a single clip, and the view covers exactly its T rows.
    a = detail::attend(ctx, ggml_reshape_3d(ctx, q, H, q->ne[1], 1), kc, vc, nullptr, heads, flash, host, prefix);
    ggml_tensor *cross_out = linear(ctx, a, b.cross_out_w, b.cross_out_b);
    x = ggml_add(ctx, x, cross_out);
    if (taps == nullptr) return detail::feed_forward(ctx, b, c, x);
    taps->self_attn = self_out;
    taps->cross_attn = cross_out;
    return detail::feed_forward(ctx, b, c, x, &taps->ffn);
}

// n_seq must be 1 because the row offsets in this file have no term for the sequence. The rows are
// also held to max_positions, since a position beyond it has no row in the position table.
bool cache_fits(const KvCache &kv, const DecoderConfig &c, int n_rows, int T) {
    return decode::kv_cache_ready(kv) && kv.n_seq == 1 && n_rows <= kv.n_ctx &&
           T <= decode::cross_rows_per_layer(kv, T) && n_rows <= c.max_positions;
}

// Marking the taps as outputs keeps the allocator from reusing their memory, so they can be read
// after the run. The arrays are indexed by layer, which tapped_layer keeps below k_max_layers.
void name_taps(const SublayerTaps &t, int layer, DecoderGraph &g) {
    const size_t i = static_cast<size_t>(layer);
    g.self_attn_outputs[i] = ggml_format_name(t.self_attn, "dec.layer.%d.self_attn.out", layer);
    g.cross_attn_outputs[i] = ggml_format_name(t.cross_attn, "dec.layer.%d.cross_attn.out", layer);
    g.ffn_outputs[i] = ggml_format_name(t.ffn, "dec.layer.%d.ffn.out", layer);
    for (ggml_tensor *x : {t.self_attn, t.cross_attn, t.ffn})
        ggml_set_output(x);
}

} // namespace

// Picks the first, middle and last layer: 0, 3 and 5 of 6. In short stacks these coincide, so 2
// layers give 0 and 1, and 1 layer gives only 0.
bool tapped_layer(int layer, int n_layers) {
    return layer < k_max_layers && (layer == 0 || layer == n_layers / 2 || layer == n_layers - 1);
}

// Fills the cross rows that the decoder graphs below read, so it has to be computed for a clip
// before either of them runs. A refusal returns with graph unset.
DecoderGraph build_cross_kv_graph(ggml_context *ctx, const DecoderView &w, const DecoderConfig &c, KvCache &cache,
                                  int T) {
    DecoderGraph g;
    if (ctx == nullptr || T < 1) {
        log_msg(VELORA_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", c.family, static_cast<void *>(ctx), T);
        return g;
    }
    if (!detail::decoder_bound(w, c) || !decode::kv_cache_ready(cache) || T > decode::cross_rows_per_layer(cache, T))
        return g;
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_cross_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", c.family);
        return g;
    }
    g.encoder_out = detail::input(ctx, GGML_TYPE_F32, c.d_model, T, 1, 1, "dec.encoder_out");
    const int64_t rows = decode::cross_rows_per_layer(cache, T);
    for (int l = 0; l < c.n_layers; ++l) {
        const DecoderBlock &b = (*w.blocks)[static_cast<size_t>(l)];
        const decode::CrossProjection p{b.cross_k_w, b.cross_k_b, b.cross_v_w, b.cross_v_b};
        // Each layer starts at a multiple of rows but writes only T of them; any rows left over
        // are not touched, and the decoder's views stop at T.
        decode::store_cross_kv(ctx, gf, p, cache, g.encoder_out, l * rows, T, l, "", weight_product);
    }
    g.graph = gf;
    return g;
}

// Runs n_tokens new tokens after n_past cached ones, which suits a prompt fed at once. The
// positions and offsets are built in, so a different n_past or token count needs a new graph.
DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const DecoderView &w, const DecoderConfig &c, KvCache &cache,
                                    int n_tokens, int n_past, int T, bool want_argmax, bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens < 1 || T < 1 || n_past < 0) {
        log_msg(VELORA_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", c.family,
                static_cast<void *>(ctx), n_tokens, T);
        return g;
    }
    // Attention covers the old and new rows together: 4 cached and 3 new tokens give 7, which must
    // fit the cache and the position table.
    const int n_kv = n_past + n_tokens;
    if (!detail::decoder_bound(w, c) || !cache_fits(cache, c, n_kv, T)) {
        log_msg(VELORA_LOG_ERROR, "%s decoder_kv: %d positions do not fit the cache (%d)", c.family, n_kv, cache.n_ctx);
        return g;
    }
    g.token_ids = detail::input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    g.pos_ids = detail::input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor *mask = nullptr;
    // A single new token may attend to every row in view, since all are earlier positions or its
    // own, so it needs no mask. With two or more, each must be kept from seeing the later ones.
    // The input is F32 for the caller to fill and is cast to F16 for attention.
    if (n_tokens >= 2) {
        g.causal_mask = detail::input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, 1, "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_decoder_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", c.family);
        // Returns a fresh record, so the inputs already created above are not handed out without a
        // graph.
        return DecoderGraph{};
    }
    ggml_tensor *x = detail::embed(ctx, w, g.token_ids, g.pos_ids);
    for (int l = 0; l < c.n_layers; ++l) {
        SublayerTaps taps;
        const bool tap = c.tap_sublayers && tapped_layer(l, c.n_layers);
        x = block(ctx, gf, (*w.blocks)[static_cast<size_t>(l)], c, cache, l, x, n_past, n_kv, mask, T, flash,
                  write_copy, nullptr, tap ? &taps : nullptr);
        if (tap) name_taps(taps, l, g);
        ggml_format_name(x, "dec.block.%d.out", l);
        // Every block's output is kept readable after the run, at the cost of memory that the
        // allocator cannot reuse. Layers past k_max_layers are still named but get no slot in
        // block_outputs.
        ggml_set_output(x);
        if (l < k_max_layers) g.block_outputs[static_cast<size_t>(l)] = x;
    }
    ggml_tensor *logits = detail::head(ctx, w, x);
    g.output = logits;
    // The log softmax is skipped when only the argmax is wanted, because it does not change which
    // token is largest. In that case "dec.logits" holds the raw logits.
    if (c.log_softmax && !want_argmax) g.output = ggml_log(ctx, ggml_soft_max(ctx, logits));
    ops::named(g.output, "dec.logits");
    ggml_set_output(g.output);
    if (!want_argmax) {
        ggml_build_forward_expand(gf, g.output);
    } else {
        ggml_tensor *last = logits;
        // Only the last token predicts the next one, so its row is cut out: with 4 tokens the view
        // starts at 3 * nb[1]. A single token's logits are already that row.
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

// Built once and run for many steps: the token, its position, its cache row and the mask are all
// inputs. Attention spans max_n_kv rows at every step, including those not yet written, so the
// caller's mask has to hide these.
StepGraph build_step_graph(ggml_context *ctx, const DecoderView &w, const DecoderConfig &c, KvCache &cache,
                           int max_n_kv, int T, bool flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv < 1 || T < 1) {
        log_msg(VELORA_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", c.family, max_n_kv, T);
        return g;
    }
    // Checked apart from cache_fits so that this case is logged; the check below refuses without a
    // message.
    if (max_n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", c.family, max_n_kv, cache.n_ctx);
        return g;
    }
    if (!detail::decoder_bound(w, c) || !cache_fits(cache, c, max_n_kv, T)) return g;
    g.token_id = detail::input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    g.pos_id = detail::input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    g.kv_idx = detail::input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    g.mask = detail::input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_decoder_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s step: ggml_new_graph_custom failed", c.family);
        return StepGraph{};
    }
    ggml_tensor *x = detail::embed(ctx, w, g.token_id, g.pos_id);
    // The n_past of 0 has no effect, since write_rows takes the row from kv_idx.
    for (int l = 0; l < c.n_layers; ++l)
        x = block(ctx, gf, (*w.blocks)[static_cast<size_t>(l)], c, cache, l, x, 0, max_n_kv, g.mask, T, flash,
                  write_rows, g.kv_idx);
    // Only the token id is marked as an output, so the logits' memory may be reused and must not
    // be read after the run.
    g.argmax = ops::named(ggml_argmax(ctx, detail::head(ctx, w, x)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    // Tells the caller how many rows the mask covers, and so when the graph can take no further
    // position.
    g.capacity = max_n_kv;
    g.graph = gf;
    return g;
}

} // namespace transformer_decoder
} // namespace velora
