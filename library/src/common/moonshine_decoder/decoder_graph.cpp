// The single-stream decoder graphs: the cross projection, the decoder for one or more new tokens and
// the reusable one-token step.
#include <functional>

#include "common/decode/cross_kv.h"
#include "common/moonshine_decoder/block.h"
#include "common/moonshine_decoder/graphs.h"
#include "common/moonshine_decoder/layers.h"
#include "common/nn/argmax.h"
#include "common/nn/gelu.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace moonshine_decoder {
namespace {

using namespace layers;

// Fixed node capacities: ggml asserts when a graph outgrows the size it was created with, so extra
// layers or extra nodes per layer must still fit.
constexpr size_t k_decoder_graph_nodes = 8192;
constexpr size_t k_cross_graph_nodes = 4096;

// A view of n rows of D values of a 1-D cache tensor, starting at row `first`.
ggml_tensor *cache_rows(ggml_context *ctx, ggml_tensor *cache, int64_t D, int64_t first, int64_t n) {
    // first and n count rows: with D=4, first=3 and n=2 the view holds 8 values from element 12
    // on.
    return ggml_view_1d(ctx, cache, D * n, static_cast<size_t>(first * D) * ggml_element_size(cache));
}

// The weights and a single-stream cache fit T_enc encoder frames; logs "<family> <what>: ..." when not.
bool single_stream_fits(const DecoderWeights &w, const DecoderConfig &c, const decode::EncDecKvCache &cache, int T_enc,
                        const char *what) {
    const int X = decode::cross_rows_per_layer(cache, T_enc);
    // n_seq must be 1 because the row offsets in these graphs carry no stream factor. T_enc may be
    // smaller than X, in which case the tail of each layer's cross rows goes unused.
    if (decoder_bound(w, c) && decode::kv_cache_ready(cache) && cache.n_seq == 1 && T_enc <= X) return true;
    log_msg(VELORA_LOG_ERROR, "%s %s: weights or cache (%d cross rows) do not fit T_enc=%d", c.family, what, X, T_enc);
    return false;
}

ggml_cgraph *new_graph(ggml_context *ctx, size_t nodes, const DecoderConfig &c, const char *what) {
    ggml_cgraph *gf = graph_exec::new_graph(ctx, nodes);
    if (gf == nullptr) log_msg(VELORA_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", c.family, what);
    return gf;
}

// The head over the last block's output: log-probabilities ("dec.logits"), or the raw logits with
// the last position's arg-max ("dec.argmax").
void finish_decoder_graph(ggml_context *ctx, ggml_cgraph *gf, const DecoderWeights &w, ggml_tensor *x, int n_tokens,
                          bool argmax, DecoderGraph &g) {
    ggml_tensor *raw = logits(ctx, w, x, nullptr);
    ggml_set_name(raw, "dec.logits_raw");
    if (!argmax) {
        ggml_tensor *lp = ggml_log(ctx, ggml_soft_max(ctx, raw));
        ggml_set_name(lp, "dec.logits");
        ggml_set_output(lp);
        ggml_build_forward_expand(gf, lp);
        g.output = lp;
        g.graph = gf;
        return;
    }
    ggml_set_output(raw);
    ggml_tensor *last = raw;
    // Row n_tokens - 1 holds the scores for the token after the last input; for n_tokens=3 the
    // view starts two rows in. A single token needs no view, as raw is already one row.
    if (n_tokens > 1) last = ggml_view_1d(ctx, raw, raw->ne[0], static_cast<size_t>(n_tokens - 1) * raw->nb[1]);
    ggml_tensor *best = ops::argmax_lowest(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, last), raw->ne[0], 1),
                                           ops::on_host(head_weight(w)));
    ggml_set_name(best, "dec.argmax");
    ggml_set_output(best);
    ggml_build_forward_expand(gf, raw);
    ggml_build_forward_expand(gf, best);
    g.output = raw;
    g.argmax = best;
    g.graph = gf;
}

} // namespace

// Records, for every layer, the projection of the encoder output into the cross cache. The graph
// must be executed before a decoder graph over the same cache, which only reads those rows.
// g.graph is set last, so an early return leaves it unset.
DecoderGraph build_cross_kv_graph(ggml_context *ctx, const DecoderWeights &w, const DecoderConfig &c,
                                  decode::EncDecKvCache &cache, int T_enc) {
    DecoderGraph g;
    if (ctx == nullptr || T_enc <= 0) {
        log_msg(VELORA_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", c.family, static_cast<void *>(ctx),
                T_enc);
        return g;
    }
    if (!single_stream_fits(w, c, cache, T_enc, "cross_kv")) return g;
    ggml_cgraph *gf = new_graph(ctx, k_cross_graph_nodes, c, "cross_kv");
    if (gf == nullptr) return g;
    const int64_t D = c.d_model;
    const int X = decode::cross_rows_per_layer(cache, T_enc);
    ggml_tensor *enc = input(ctx, GGML_TYPE_F32, D, T_enc, 1, 1, "dec.encoder_out");
    ggml_tensor *enc2 = ggml_reshape_2d(ctx, enc, D, T_enc);
    for (int l = 0; l < c.n_layers; ++l) {
        const DecoderBlock &b = (*w.blocks)[static_cast<size_t>(l)];
        const decode::CrossProjection p{b.cross_k_w, nullptr, b.cross_v_w, nullptr};
        // Layers are X rows apart while only T_enc rows are written: with X=100 and T_enc=60,
        // layer 2 fills rows 200 to 259. The decoder reads with the same spacing.
        decode::store_cross_kv(ctx, gf, p, cache, enc2, static_cast<int64_t>(l) * X, T_enc, l, "", product);
    }
    g.encoder_out = enc;
    g.graph = gf;
    return g;
}

// Decodes n_tokens new tokens behind n_past cached ones. n_past is built into the cache offsets,
// so the graph fits just that position and has to be rebuilt for the next one, unlike the graph of
// build_step_graph.
DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const DecoderWeights &w, const DecoderConfig &c,
                                    decode::EncDecKvCache &cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0) {
        log_msg(VELORA_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", c.family,
                static_cast<void *>(ctx), n_tokens, T_enc);
        return g;
    }
    const int n_kv = n_past + n_tokens;
    // Rows past n_ctx would land in the next layer's part of the cache, or beyond the tensor for
    // the last layer.
    if (n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", c.family, n_kv, cache.n_ctx);
        return g;
    }
    if (!single_stream_fits(w, c, cache, T_enc, "decoder_kv")) return g;
    ggml_cgraph *gf = new_graph(ctx, k_decoder_graph_nodes, c, "decoder_kv");
    if (gf == nullptr) return g;
    const int64_t D = c.d_model;
    // Block outputs are collected only for a graph that starts at position 0.
    const bool taps = n_past == 0;
    g.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    g.pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor *mask16 = nullptr;
    // A single new token may see every row up to its own, so it needs no mask and g.causal_mask
    // stays unset. For n_past=0 and n_tokens=3 the mask is 3 by 3, and the caller uploads it as
    // floats that the graph converts to F16.
    if (n_tokens >= 2) {
        g.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, 1, "dec.causal_mask");
        mask16 = ggml_cast(ctx, ggml_reshape_2d(ctx, g.causal_mask, n_kv, n_tokens), GGML_TYPE_F16);
    }
    ggml_tensor *ids = ggml_reshape_1d(ctx, g.token_ids, n_tokens);
    ggml_tensor *pos = ggml_reshape_1d(ctx, g.pos_ids, n_tokens);
    ggml_tensor *tok = ggml_get_rows(ctx, w.token_embd, ids);
    ggml_set_name(tok, "dec.token_emb");
    // Scaling by 1 changes no value; it gives dec.embed_sum a tensor of its own beside
    // dec.token_emb.
    ggml_tensor *x = ggml_scale(ctx, tok, 1.0f);
    ggml_set_name(x, "dec.embed_sum");
    const KvWriter write = [&](ggml_tensor *k, ggml_tensor *v, int layer) {
        // With n_ctx=100, n_past=5 and n_tokens=3, layer 2 writes rows 205 to 207.
        const int64_t first = static_cast<int64_t>(layer) * cache.n_ctx + n_past;
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, cache_rows(ctx, cache.self_k, D, first, n_tokens)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, cache_rows(ctx, cache.self_v, D, first, n_tokens)));
    };
    for (int l = 0; l < c.n_layers; ++l) {
        x = decoder_layer_cached(ctx, (*w.blocks)[static_cast<size_t>(l)], c, cache, l, x, pos, n_kv, mask16, T_enc,
                                 flash, write);
        ggml_format_name(x, "dec.block.%d.out", l);
        if (taps) g.block_outputs.push_back(x);
    }
    finish_decoder_graph(ctx, gf, w, x, n_tokens, argmax, g);
    return g;
}

// Builds a one-token graph that can run repeatedly: token, position, cache row and mask are
// inputs, so only their contents change between steps. It serves steps whose cache row stays below
// max_n_kv; beyond that a graph with a larger span is needed.
StepGraph build_step_graph(ggml_context *ctx, const DecoderWeights &w, const DecoderConfig &c,
                           decode::EncDecKvCache &cache, int max_n_kv, int T_enc, bool flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
        log_msg(VELORA_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", c.family, max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", c.family, max_n_kv, cache.n_ctx);
        return g;
    }
    if (!single_stream_fits(w, c, cache, T_enc, "step")) return g;
    ggml_cgraph *gf = new_graph(ctx, k_decoder_graph_nodes, c, "step");
    if (gf == nullptr) return g;
    const int64_t D = c.d_model;
    g.token_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    g.pos_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    // Attention spans all max_n_kv rows whether filled or not, so the uploaded mask has to hide
    // the rows not yet written.
    g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_tensor *pos = ggml_reshape_1d(ctx, g.pos_id, 1);
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.token_id, 1));
    ggml_tensor *mask = ggml_reshape_2d(ctx, g.mask, max_n_kv, 1);
    ggml_tensor *rows = ggml_reshape_1d(ctx, g.kv_idx, 1);
    const KvWriter write = [&](ggml_tensor *k, ggml_tensor *v, int layer) {
        const size_t es = ggml_element_size(cache.self_k);
        // The view covers the whole layer, so kv_idx counts rows within a layer: with n_ctx=100,
        // index 7 in layer 2 lands on cache row 207.
        const size_t off = static_cast<size_t>(layer) * cache.n_ctx * D * es;
        ggml_tensor *kd = ggml_view_2d(ctx, cache.self_k, D, cache.n_ctx, D * es, off);
        ggml_tensor *vd = ggml_view_2d(ctx, cache.self_v, D, cache.n_ctx, D * es, off);
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kd, k, rows));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vd, v, rows));
    };
    for (int l = 0; l < c.n_layers; ++l)
        x = decoder_layer_cached(ctx, (*w.blocks)[static_cast<size_t>(l)], c, cache, l, x, pos, max_n_kv, mask, T_enc,
                                 flash, write);
    g.argmax = step_argmax(ctx, gf, w, x);
    // Kept with the graph because it is the length the mask upload must have.
    g.max_n_kv = max_n_kv;
    g.graph = gf;
    return g;
}

} // namespace moonshine_decoder
} // namespace velora
