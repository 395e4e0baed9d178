// The moonshine decoder graphs over the key/value cache: the cross projection, the decoder for one
// or more new tokens and the reusable one-token step.
#include <cstdio>
#include <functional>

#include "arch/moonshine/decoder_parts.h"
#include "arch/moonshine/graphs.h"
#include "arch/moonshine/layers.h"
#include "common/nn/argmax.h"
#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace moonshine {
namespace {

constexpr size_t k_decoder_graph_nodes = 8192;
constexpr size_t k_cross_graph_nodes = 4096;

// A view of n rows of D values of a 1-D cache tensor, starting at row `first`.
ggml_tensor *cache_rows(ggml_context *ctx, ggml_tensor *cache, int64_t D, int64_t first, int64_t n) {
    return ggml_view_1d(ctx, cache, D * n, static_cast<size_t>(first * D) * ggml_element_size(cache));
}

// Layer `layer` of a single-stream cache tensor as (head_dim, n, heads) over `n` of its `rows` rows.
ggml_tensor *layer_heads(ggml_context *ctx, ggml_tensor *cache, int64_t D, int64_t head_dim, int n_heads, int64_t n,
                         int64_t rows, int layer) {
    const size_t es = ggml_element_size(cache);
    return ggml_view_3d(ctx, cache, head_dim, n, n_heads, D * es, head_dim * es,
                        static_cast<size_t>(layer) * rows * D * es);
}

} // namespace

namespace detail {

bool decoder_bound(const MoonshineWeights &w, const MoonshineHParams &hp) {
    return w.token_embd != nullptr && w.dec_final_norm_w != nullptr && hp.dec_n_layers >= 0 &&
           w.dec_blocks.size() == static_cast<size_t>(hp.dec_n_layers) && hp.dec_n_heads > 0;
}

bool cache_ready(const decode::EncDecKvCache &c) {
    return c.self_k != nullptr && c.self_v != nullptr && c.cross_k != nullptr && c.cross_v != nullptr;
}

int cross_rows(const decode::EncDecKvCache &c, int T_enc) { return c.n_cross_rows > 0 ? c.n_cross_rows : T_enc; }

ggml_tensor *mha_cross_cached(ggml_context *ctx, ggml_tensor *h, const MoonshineDecBlock &b,
                              decode::EncDecKvCache &cache, int layer, int T_enc, const HeadGeometry &geo, int n_heads,
                              bool flash) {
    const int64_t D = h->ne[0];
    const int X = cross_rows(cache, T_enc);
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "dec.%d.cross", layer);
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

ggml_tensor *decoder_layer_cached(ggml_context *ctx, const MoonshineDecBlock &b, const MoonshineHParams &hp,
                                  decode::EncDecKvCache &cache, int layer, ggml_tensor *x, ggml_tensor *pos,
                                  int n_kv_span, ggml_tensor *self_mask, int T_enc, bool flash, const KvWriter &write) {
    const int64_t D = x->ne[0];
    const int H = hp.dec_n_heads;
    const HeadGeometry geo = head_geometry(hp.dec_d_model, H, hp.pad_head_dim_to_multiple_of, hp.partial_rotary_factor);
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "dec.%d.self", layer);
    ggml_tensor *h = ggml_format_name(norm(ctx, x, b.self_norm_w), "dec.%d.self_norm", layer);
    ggml_tensor *q = project_heads(ctx, h, b.self_q_w, pos, geo, H, hp.rope_theta);
    ggml_tensor *k = project_heads(ctx, h, b.self_k_w, pos, geo, H, hp.rope_theta);
    ggml_tensor *v = product(ctx, b.self_v_w, h);
    ggml_format_name(q, "dec.%d.q_new", layer);
    ggml_format_name(k, "dec.%d.k_new", layer);
    ggml_format_name(v, "dec.%d.v_new", layer);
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
    x = ggml_format_name(ggml_add(ctx, x, mha_cross_cached(ctx, h, b, cache, layer, T_enc, geo, H, flash)),
                         "dec.%d.cross_res", layer);
    h = ggml_format_name(norm(ctx, x, b.ffn_norm_w), "dec.%d.ffn_norm", layer);
    return ggml_add(ctx, x, ggml_format_name(ffn_decoder_swiglu(ctx, h, b), "dec.%d.ffn.out", layer));
}

} // namespace detail

MoonshineDecoderGraph build_cross_kv_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                           decode::EncDecKvCache &cache, int T_enc) {
    MoonshineDecoderGraph g;
    if (ctx == nullptr || T_enc <= 0) {
        log_msg(VELORA_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx),
                T_enc);
        return g;
    }
    const int X = detail::cross_rows(cache, T_enc);
    if (!detail::decoder_bound(w, hp) || !detail::cache_ready(cache) || cache.n_seq != 1 || T_enc > X) {
        log_msg(VELORA_LOG_ERROR, "moonshine cross_kv: weights or cache (%d cross rows) do not fit T_enc=%d", X, T_enc);
        return g;
    }
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_cross_graph_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t D = hp.dec_d_model;
    ggml_tensor *enc = detail::input(ctx, GGML_TYPE_F32, D, T_enc, 1, 1, "dec.encoder_out");
    ggml_tensor *enc2 = ggml_reshape_2d(ctx, enc, D, T_enc);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const MoonshineDecBlock &b = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor *k = ggml_mul_mat(ctx, b.cross_k_w, enc2);
        ggml_tensor *v = ggml_mul_mat(ctx, b.cross_v_w, enc2);
        const int64_t first = static_cast<int64_t>(l) * X;
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, cache_rows(ctx, cache.cross_k, D, first, T_enc)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, cache_rows(ctx, cache.cross_v, D, first, T_enc)));
    }
    g.encoder_out = enc;
    g.graph = gf;
    return g;
}

MoonshineDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                             decode::EncDecKvCache &cache, int n_tokens, int n_past, int T_enc,
                                             bool argmax, bool flash) {
    MoonshineDecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0) {
        log_msg(VELORA_LOG_ERROR, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, T_enc);
        return g;
    }
    const int n_kv = n_past + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "moonshine decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    const int X = detail::cross_rows(cache, T_enc);
    if (!detail::decoder_bound(w, hp) || !detail::cache_ready(cache) || cache.n_seq != 1 || T_enc > X) {
        log_msg(VELORA_LOG_ERROR, "moonshine decoder_kv: weights or cache (%d cross rows) do not fit T_enc=%d", X,
                T_enc);
        return g;
    }
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_decoder_graph_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "moonshine decoder_kv: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t D = hp.dec_d_model;
    const bool taps = n_past == 0;
    g.token_ids = detail::input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    g.pos_ids = detail::input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor *mask16 = nullptr;
    if (n_tokens >= 2) {
        g.causal_mask = detail::input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, 1, "dec.causal_mask");
        mask16 = ggml_cast(ctx, ggml_reshape_2d(ctx, g.causal_mask, n_kv, n_tokens), GGML_TYPE_F16);
    }
    ggml_tensor *ids = ggml_reshape_1d(ctx, g.token_ids, n_tokens);
    ggml_tensor *pos = ggml_reshape_1d(ctx, g.pos_ids, n_tokens);
    ggml_tensor *tok = ggml_get_rows(ctx, w.token_embd, ids);
    ggml_set_name(tok, "dec.token_emb");
    ggml_tensor *x = ggml_scale(ctx, tok, 1.0f);
    ggml_set_name(x, "dec.embed_sum");
    const detail::KvWriter write = [&](ggml_tensor *k, ggml_tensor *v, int layer) {
        const int64_t first = static_cast<int64_t>(layer) * cache.n_ctx + n_past;
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, cache_rows(ctx, cache.self_k, D, first, n_tokens)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, cache_rows(ctx, cache.self_v, D, first, n_tokens)));
    };
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        x = detail::decoder_layer_cached(ctx, w.dec_blocks[static_cast<size_t>(l)], hp, cache, l, x, pos, n_kv, mask16,
                                         T_enc, flash, write);
        ggml_format_name(x, "dec.block.%d.out", l);
        if (taps) g.block_outputs.push_back(x);
    }
    ggml_tensor *before = nullptr;
    ggml_tensor *raw = detail::logits(ctx, w, x, &before);
    ggml_set_name(raw, "dec.logits_raw");
    if (!argmax) {
        ggml_tensor *lp = ggml_log(ctx, ggml_soft_max(ctx, raw));
        ggml_set_name(lp, "dec.logits");
        ggml_set_output(lp);
        ggml_build_forward_expand(gf, lp);
        g.output = lp;
        g.graph = gf;
        return g;
    }
    ggml_set_output(raw);
    ggml_tensor *last = raw;
    if (n_tokens > 1) last = ggml_view_1d(ctx, raw, raw->ne[0], static_cast<size_t>(n_tokens - 1) * raw->nb[1]);
    ggml_tensor *best =
        ops::argmax_lowest(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, last), raw->ne[0], 1), ops::on_host(w.token_embd));
    ggml_set_name(best, "dec.argmax");
    ggml_set_output(best);
    ggml_build_forward_expand(gf, raw);
    ggml_build_forward_expand(gf, best);
    g.output = raw;
    g.argmax = best;
    g.graph = gf;
    return g;
}

MoonshineStepGraph build_step_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                    decode::EncDecKvCache &cache, int max_n_kv, int T_enc, bool flash) {
    MoonshineStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
        log_msg(VELORA_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    const int X = detail::cross_rows(cache, T_enc);
    if (!detail::decoder_bound(w, hp) || !detail::cache_ready(cache) || cache.n_seq != 1 || T_enc > X) {
        log_msg(VELORA_LOG_ERROR, "moonshine step: weights or cache (%d cross rows) do not fit T_enc=%d", X, T_enc);
        return g;
    }
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_decoder_graph_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "moonshine step: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t D = hp.dec_d_model;
    g.token_id = detail::input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    g.pos_id = detail::input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    g.kv_idx = detail::input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    g.mask = detail::input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_tensor *pos = ggml_reshape_1d(ctx, g.pos_id, 1);
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.token_id, 1));
    ggml_tensor *mask = ggml_reshape_2d(ctx, g.mask, max_n_kv, 1);
    ggml_tensor *rows = ggml_reshape_1d(ctx, g.kv_idx, 1);
    const detail::KvWriter write = [&](ggml_tensor *k, ggml_tensor *v, int layer) {
        const size_t es = ggml_element_size(cache.self_k);
        const size_t off = static_cast<size_t>(layer) * cache.n_ctx * D * es;
        ggml_tensor *kd = ggml_view_2d(ctx, cache.self_k, D, cache.n_ctx, D * es, off);
        ggml_tensor *vd = ggml_view_2d(ctx, cache.self_v, D, cache.n_ctx, D * es, off);
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kd, k, rows));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vd, v, rows));
    };
    for (int l = 0; l < hp.dec_n_layers; ++l)
        x = detail::decoder_layer_cached(ctx, w.dec_blocks[static_cast<size_t>(l)], hp, cache, l, x, pos, max_n_kv,
                                         mask, T_enc, flash, write);
    detail::finish_step_graph(ctx, gf, w, x, max_n_kv, g);
    return g;
}

} // namespace moonshine
} // namespace velora
