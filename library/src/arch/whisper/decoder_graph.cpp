// The whisper decoder graphs: prefill without a cache, the cross projection into the cache, the
// decoder over the cache and the reusable one-token step.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "arch/whisper/decoder_parts.h"
#include "arch/whisper/graph_parts.h"
#include "arch/whisper/graphs.h"
#include "common/decode/cross_kv.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/mat_vec_op.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace whisper {
namespace {

// Node capacity for the prefill, cached and step graphs. The node count grows with the layer
// count, so a deeper model or extra ops per layer must still fit under this limit.
constexpr size_t k_decoder_graph_nodes = 8192;
constexpr size_t k_cross_graph_nodes = 4096;

// Product callback handed to decode::store_cross_kv, so the cross projection multiplies through
// the same mul_mat_vec op as the head, with the host choice taken from where the weight lives.
ggml_tensor *weight_product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    return ops::mul_mat_vec(ctx, w, x, ops::on_host(w));
}

// Attention of one decoder layer against a key/value source (no cache): projections, attention and
// the output projection.
ggml_tensor *mha_decoder(ggml_context *ctx, ggml_tensor *h, ggml_tensor *src, ggml_tensor *mask, ggml_tensor *q_w,
                         ggml_tensor *q_b, ggml_tensor *k_w, ggml_tensor *v_w, ggml_tensor *v_b, ggml_tensor *out_w,
                         ggml_tensor *out_b, int n_heads, bool flash, const char *prefix) {
    // Queries come from h, while keys and values come from src: passing h twice gives
    // self-attention, and passing the encoder output gives cross-attention. The key projection
    // takes no bias, so there is no parameter for one.
    ggml_tensor *q = detail::linear(ctx, h, q_w, q_b);
    ggml_tensor *k = detail::linear(ctx, src, k_w, nullptr);
    ggml_tensor *v = detail::linear(ctx, src, v_w, v_b);
    ggml_format_name(k, "%s.k_proj", prefix);
    ggml_format_name(v, "%s.v_proj", prefix);
    ggml_tensor *a = detail::attend(ctx, detail::split_heads(ctx, q, n_heads), detail::split_heads(ctx, k, n_heads),
                                    detail::split_heads(ctx, v, n_heads), mask, flash, ops::on_host(q_w), true, prefix);
    a = detail::linear(ctx, a, out_w, out_b);
    ggml_format_name(a, "%s.proj", prefix);
    return a;
}

ggml_tensor *f16_mask(ggml_context *ctx, ggml_tensor *mask, const char *name) {
    // A null mask stays null, so callers can pass an optional mask straight through to the
    // attention. Otherwise the cast is a graph node: the caller fills the F32 input and the F16
    // copy is recomputed on every run.
    if (mask == nullptr) return nullptr;
    ggml_tensor *m = ggml_cast(ctx, mask, GGML_TYPE_F16);
    ggml_set_name(m, name);
    return m;
}

ggml_tensor *input_tensor(ggml_context *ctx, ggml_type type, int64_t ne0, int64_t ne1, const char *name) {
    // A zero ne1 selects a 1-D tensor, which is how the id inputs are made. The tensor has no data
    // yet; the caller fills it once the graph has been allocated.
    ggml_tensor *t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Final norm, tied head and, unless raw, log-softmax; fills the record's head taps.
ggml_tensor *head(ggml_context *ctx, const WhisperWeights &w, ggml_tensor *x, bool raw, const char *raw_name,
                  WhisperDecoderGraph *g) {
    x = ops::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    ggml_set_name(x, "dec.out_before_head");
    // The output projection reuses the token embedding table: a (D, vocab) table times (D, n)
    // states gives (vocab, n), one score per vocabulary entry for each token.
    ggml_tensor *logits = ops::mul_mat_vec(ctx, w.dec_token_embd, x, ops::on_host(w.dec_token_embd));
    ggml_set_name(logits, raw_name);
    // The raw path ends before "dec.logits" is created, so a lookup by that name finds a tensor
    // only in graphs built with the log-softmax. Ranking is the same either way, because
    // log-softmax keeps the order of the scores.
    if (raw) return logits;
    // Softmax normalises along the innermost dimension, here the vocabulary, so each token
    // position gets its own distribution.
    ggml_tensor *lp = ggml_log(ctx, ggml_soft_max(ctx, logits));
    ggml_set_name(lp, "dec.logits");
    return lp;
}

} // namespace

namespace detail {

bool decoder_bound(const WhisperWeights &w, const WhisperHParams &hp) {
    // The builders test this before indexing dec_blocks by layer number, and the size equality
    // keeps those indexes in range. The sign test comes before the cast because a negative layer
    // count would turn into a huge size_t. A positive head count keeps D / n_heads from dividing
    // by zero.
    return w.dec_token_embd != nullptr && w.dec_pos_emb != nullptr && w.dec_final_norm_w != nullptr &&
           hp.decoder.n_layers >= 0 && w.dec_blocks.size() == static_cast<size_t>(hp.decoder.n_layers) &&
           hp.decoder.n_heads > 0;
}

ggml_tensor *embed(ggml_context *ctx, const WhisperWeights &w, ggml_tensor *ids, ggml_tensor *pos_ids,
                   const char *name) {
    ggml_tensor *t = ggml_get_rows(ctx, w.dec_token_embd, ids);
    ggml_format_name(t, "%s.tok", name);
    // Positions are gathered by id rather than taken as a fixed slice, so one built graph can
    // serve another position when only the contents of pos_ids change.
    ggml_tensor *p = ggml_get_rows(ctx, w.dec_pos_emb, pos_ids);
    ggml_format_name(p, "%s.pos", name);
    ggml_tensor *x = ggml_add(ctx, t, p);
    ggml_set_name(x, name);
    return x;
}

ggml_tensor *mha_cross_cached(ggml_context *ctx, ggml_tensor *h, const WhisperDecBlock &b, decode::EncDecKvCache &cache,
                              int layer, int n_cross, ggml_tensor *mask, int n_heads, bool flash, const char *prefix) {
    const int64_t D = h->ne[0], hd = D / n_heads;
    ggml_tensor *q = detail::linear(ctx, h, b.cross_q_w, b.cross_q_b);
    const size_t es = ggml_element_size(cache.cross_k);
    // Layers sit n_cross rows apart, so n_cross has to be the cache's rows per layer and not the
    // shorter length of the current window. With layer 2, n_cross 1500, D 512 and 2-byte elements
    // the offset is 2 * 1500 * 512 * 2 = 3072000 bytes.
    const size_t off = static_cast<size_t>(layer) * n_cross * D * es;
    // A cache row holds the D values of one position with the heads side by side. The strides
    // reorder that without a copy: the next position is D elements on, the next head only hd. With
    // D 512 and 8 heads, hd is 64 and head 3 starts at element 192 of every row.
    ggml_tensor *k = ggml_view_3d(ctx, cache.cross_k, hd, n_cross, n_heads, D * es, hd * es, off);
    ggml_tensor *v = ggml_view_3d(ctx, cache.cross_v, hd, n_cross, n_heads, D * es, hd * es, off);
    ggml_format_name(k, "%s.k_cache", prefix);
    ggml_format_name(v, "%s.v_cache", prefix);
    ggml_tensor *a =
        attend(ctx, split_heads(ctx, q, n_heads), k, v, mask, flash, ops::on_host(cache.cross_k), false, prefix);
    a = detail::linear(ctx, a, b.cross_out_w, b.cross_out_b);
    ggml_format_name(a, "%s.proj", prefix);
    return a;
}

ggml_tensor *decoder_layer_cached(ggml_context *ctx, const WhisperDecBlock &b, decode::EncDecKvCache &cache, int layer,
                                  ggml_tensor *x, int n_kv_span, ggml_tensor *self_mask, int n_cross,
                                  ggml_tensor *cross_mask, int n_heads, bool flash, const KvWriter &write) {
    char prefix[48];
    const int64_t D = x->ne[0], hd = D / n_heads;
    ggml_tensor *h = ops::layer_norm(ctx, x, b.self_norm_w, b.self_norm_b);
    ggml_format_name(h, "dec.%d.self_norm", layer);
    ggml_tensor *q = detail::linear(ctx, h, b.self_q_w, b.self_q_b);
    ggml_tensor *k = detail::linear(ctx, h, b.self_k_w, nullptr);
    ggml_tensor *v = detail::linear(ctx, h, b.self_v_w, b.self_v_b);
    ggml_format_name(k, "dec.%d.k_new", layer);
    ggml_format_name(v, "dec.%d.v_new", layer);
    // The store has to be expanded into the graph before the attention below. The views read
    // cache.self_k and cache.self_v directly and not the result of the store, so no graph edge
    // links the two. Only the expansion order makes the new rows visible to this layer's own
    // attention.
    write(k, v, layer);

    const size_t es = ggml_element_size(cache.self_k);
    // The layer stride is the full n_ctx, not n_kv_span. Using the span here would shift every
    // layer after the first whenever the span changed.
    const size_t off = static_cast<size_t>(layer) * cache.n_ctx * D * es;
    // The view starts at row 0 and covers both the past rows and the ones just written. Rows
    // inside the span that hold no token yet are read as well, so self_mask has to hide them.
    ggml_tensor *kc = ggml_view_3d(ctx, cache.self_k, hd, n_kv_span, n_heads, D * es, hd * es, off);
    ggml_tensor *vc = ggml_view_3d(ctx, cache.self_v, hd, n_kv_span, n_heads, D * es, hd * es, off);
    ggml_format_name(kc, "dec.%d.k_cache", layer);
    ggml_format_name(vc, "dec.%d.v_cache", layer);
    std::snprintf(prefix, sizeof prefix, "dec.%d.self", layer);
    ggml_tensor *a =
        attend(ctx, split_heads(ctx, q, n_heads), kc, vc, self_mask, flash, ops::on_host(cache.self_k), false, prefix);
    a = detail::linear(ctx, a, b.self_out_w, b.self_out_b);
    ggml_format_name(a, "dec.%d.self.proj", layer);
    x = ggml_add(ctx, x, a);
    ggml_format_name(x, "dec.%d.self_res", layer);

    h = ops::layer_norm(ctx, x, b.cross_norm_w, b.cross_norm_b);
    ggml_format_name(h, "dec.%d.cross_norm", layer);
    std::snprintf(prefix, sizeof prefix, "dec.%d.cross", layer);
    // The cross output is added to the x that already includes the self-attention residual, while
    // its input h is the normalised copy. The order self, cross, feed-forward matches the prefill
    // graph, which keeps cached and uncached results comparable.
    x = ggml_add(ctx, x, mha_cross_cached(ctx, h, b, cache, layer, n_cross, cross_mask, n_heads, flash, prefix));
    ggml_format_name(x, "dec.%d.cross_res", layer);

    std::snprintf(prefix, sizeof prefix, "dec.%d.ffn", layer);
    return detail::ffn_residual(ctx, x, b.ffn_norm_w, b.ffn_norm_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, prefix);
}

ggml_tensor *tied_logits(ggml_context *ctx, const WhisperWeights &w, ggml_tensor *x, const char *name) {
    return head(ctx, w, x, true, name, nullptr);
}

void finish_step_graph(ggml_context *ctx, ggml_cgraph *gf, const WhisperWeights &w, ggml_tensor *x, const char *name,
                       int max_n_kv, WhisperStepGraph &g) {
    // The head is built first and becomes the graph output. Expanding it pulls in the whole layer
    // chain behind x, while the cache stores were already expanded by the layer writer.
    finish_graph(gf, tied_logits(ctx, w, x, name), g);
    g.max_n_kv = max_n_kv;
}

void store_cross_kv(ggml_context *ctx, ggml_cgraph *gf, const WhisperDecBlock &b, decode::EncDecKvCache &cache,
                    ggml_tensor *enc, int64_t first, int64_t n, int layer, const char *suffix) {
    // The null entry is the key bias, matching the unbiased key projection that the uncached path
    // uses for the same layer. Both paths must project alike or cached cross-attention would give
    // different results.
    const decode::CrossProjection p{b.cross_k_w, nullptr, b.cross_v_w, b.cross_v_b};
    decode::store_cross_kv(ctx, gf, p, cache, enc, first, n, layer, suffix, weight_product);
}

} // namespace detail

WhisperDecoderGraph build_decoder_prefill_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                                int seq_len, int T_enc, bool flash) {
    // The empty record is the failure result: the checks below log and return it, so a caller
    // tells failure from a null graph.
    WhisperDecoderGraph g;
    if (ctx == nullptr || seq_len <= 0 || T_enc <= 0) {
        log_msg(VELORA_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                static_cast<void *>(ctx), seq_len, T_enc);
        return g;
    }
    if (seq_len > hp.decoder.max_target_positions) {
        log_msg(VELORA_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                hp.decoder.max_target_positions);
        return g;
    }
    if (!detail::decoder_bound(w, hp)) {
        log_msg(VELORA_LOG_ERROR, "whisper decoder: weights are not bound");
        return g;
    }
    const int64_t D = hp.decoder.d_model;
    const int H = hp.decoder.n_heads;
    g.token_ids = input_tensor(ctx, GGML_TYPE_I32, seq_len, 0, "dec.token_ids");
    g.encoder_out = input_tensor(ctx, GGML_TYPE_F32, D, T_enc, "dec.encoder_out");
    // A single token has no later position to hide, so the mask is created from two tokens up. The
    // caller must fill it only when it exists.
    if (seq_len >= 2) g.causal_mask = input_tensor(ctx, GGML_TYPE_F32, seq_len, seq_len, "dec.causal_mask");
    ggml_tensor *mask16 = f16_mask(ctx, g.causal_mask, "dec.causal_mask.f16");

    ggml_tensor *tok = ggml_get_rows(ctx, w.dec_token_embd, g.token_ids);
    ggml_set_name(tok, "dec.token_emb");
    // Without a cache the sequence starts at position 0, so the first seq_len rows of the table
    // serve as a plain view and no position input is needed. The max_target_positions check above
    // keeps this view inside the table.
    ggml_tensor *pos = ggml_view_2d(ctx, w.dec_pos_emb, D, seq_len, w.dec_pos_emb->nb[1], 0);
    ggml_set_name(pos, "dec.pos_emb");
    ggml_tensor *x = ggml_add(ctx, tok, pos);
    ggml_set_name(x, "dec.embed_sum");

    char prefix[48];
    for (int i = 0; i < hp.decoder.n_layers; ++i) {
        const WhisperDecBlock &b = w.dec_blocks[static_cast<size_t>(i)];
        ggml_tensor *h = ops::layer_norm(ctx, x, b.self_norm_w, b.self_norm_b);
        ggml_format_name(h, "dec.%d.self_norm", i);
        std::snprintf(prefix, sizeof prefix, "dec.%d.self", i);
        // The normalised state is passed as both query and key/value source, which makes this
        // self-attention. The sum uses the unnormalised x, as pre-norm blocks require.
        x = ggml_add(ctx, x,
                     mha_decoder(ctx, h, h, mask16, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w, b.self_v_b,
                                 b.self_out_w, b.self_out_b, H, flash, prefix));
        ggml_format_name(x, "dec.%d.self_res", i);
        h = ops::layer_norm(ctx, x, b.cross_norm_w, b.cross_norm_b);
        ggml_format_name(h, "dec.%d.cross_norm", i);
        std::snprintf(prefix, sizeof prefix, "dec.%d.cross", i);
        // No mask is needed because encoder_out is created with exactly T_enc rows, so there is no
        // padding to hide.
        x = ggml_add(ctx, x,
                     mha_decoder(ctx, h, g.encoder_out, nullptr, b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w,
                                 b.cross_v_b, b.cross_out_w, b.cross_out_b, H, flash, prefix));
        ggml_format_name(x, "dec.%d.cross_res", i);
        std::snprintf(prefix, sizeof prefix, "dec.%d.ffn", i);
        x = detail::ffn_residual(ctx, x, b.ffn_norm_w, b.ffn_norm_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, prefix);
        ggml_format_name(x, "dec.block.%d.out", i);
        g.block_outputs.push_back(x);
    }
    ggml_tensor *out = head(ctx, w, x, false, "dec.logits_raw", &g);

    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_decoder_graph_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
        // By now g already holds input tensors and block outputs, so a fresh record is returned
        // instead of a half-filled one.
        return WhisperDecoderGraph{};
    }
    detail::finish_graph(gf, out, g);
    return g;
}

WhisperDecoderGraph build_cross_kv_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                         decode::EncDecKvCache &cache, ggml_tensor *encoder_out, int T_enc) {
    // This graph has no output tensor: its effect is the rows it stores in the cross cache, and
    // the record's output is not set. It has to be computed before a cached decoder or step graph
    // runs on the same window, since those read the rows it stores.
    WhisperDecoderGraph g;
    if (ctx == nullptr || encoder_out == nullptr || T_enc <= 0) {
        log_msg(VELORA_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void *>(ctx), static_cast<void *>(encoder_out), T_enc);
        return g;
    }
    const int64_t D = hp.decoder.d_model;
    const int X = decode::cross_rows_per_layer(cache, T_enc);
    // The cache must hold one sequence with room for T_enc rows in each layer. The encoder tensor
    // may have more rows than T_enc, because only the first T_enc are viewed below, but its width
    // must equal D.
    if (!detail::decoder_bound(w, hp) || !decode::kv_cache_ready(cache) || cache.n_seq != 1 || T_enc > X ||
        encoder_out->ne[0] != D || encoder_out->ne[1] < T_enc || encoder_out->type != GGML_TYPE_F32) {
        log_msg(VELORA_LOG_ERROR,
                "whisper cross_kv: weights, cache (%d cross rows) or encoder output (%lld x %lld) do not fit "
                "T_enc=%d",
                X, static_cast<long long>(encoder_out->ne[0]), static_cast<long long>(encoder_out->ne[1]), T_enc);
        return g;
    }
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_cross_graph_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *enc = ggml_view_2d(ctx, encoder_out, D, T_enc, encoder_out->nb[1], 0);
    ggml_set_name(enc, "dec.encoder_out");
    for (int l = 0; l < hp.decoder.n_layers; ++l) {
        // Each layer's block starts at a multiple of X even when fewer rows are written. With X
        // 1500 and T_enc 1000, layer 2 fills rows 3000 to 3999 and leaves 4000 to 4499 as they
        // were, which is why the readers mask them. The cast makes the product 64-bit.
        detail::store_cross_kv(ctx, gf, w.dec_blocks[static_cast<size_t>(l)], cache, enc, static_cast<int64_t>(l) * X,
                               T_enc, l, "");
    }
    g.encoder_out = enc;
    g.graph = gf;
    return g;
}

WhisperDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                           decode::EncDecKvCache &cache, int n_tokens, int n_past, int T_enc,
                                           int kv_granule, bool raw_logits, bool flash) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0) {
        log_msg(VELORA_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, T_enc);
        return g;
    }
    // Cache rows in use once this graph has run: n_past existing ones plus the new tokens. Rows 0
    // to n_past - 1 must already have been stored by earlier runs.
    const int n_kv = n_past + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    if (n_kv > hp.decoder.max_target_positions) {
        log_msg(VELORA_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds max_target_positions=%d", n_kv,
                hp.decoder.max_target_positions);
        return g;
    }
    const int X = decode::cross_rows_per_layer(cache, T_enc);
    if (!detail::decoder_bound(w, hp) || !decode::kv_cache_ready(cache) || cache.n_seq != 1 || T_enc > X) {
        log_msg(VELORA_LOG_ERROR, "whisper decoder_kv: weights or cache (%d cross rows) do not fit T_enc=%d", X, T_enc);
        return g;
    }
    int span = n_kv;
    // Rounds the attention window up to a multiple of the granule, so nearby steps share tensor
    // shapes. With n_kv 70 and a granule of 32 the span is (70 + 31) / 32 * 32 = 96. The clamp to
    // n_ctx keeps the view inside the layer's rows and cannot cut below n_kv, which was checked
    // against n_ctx above. A granule below 2 keeps the exact length.
    if (kv_granule >= 2) {
        span = (n_kv + kv_granule - 1) / kv_granule * kv_granule;
        span = std::min(std::max(span, kv_granule), cache.n_ctx);
    }
    const int64_t D = hp.decoder.d_model;
    const int H = hp.decoder.n_heads;
    // Block outputs are recorded just for the first pass, when the cache holds no earlier tokens,
    // so they cover the sequence from its start.
    const bool taps = n_past == 0;

    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_decoder_graph_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
        return g;
    }
    g.token_ids = input_tensor(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.token_ids");
    // Must hold n_past to n_past + n_tokens - 1 to agree with the cache rows written below. It is
    // a local here and is not stored in the record, so it is found by its name.
    ggml_tensor *pos_ids = input_tensor(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.pos_ids");
    // A lone token whose span is exact may see every row, so it needs no mask. Several tokens need
    // later ones hidden, and a rounded span also needs its unused tail hidden. With n_past 0, 4
    // tokens and a span of 32, token 1 may see columns 0 and 1 of its 32.
    if (n_tokens > 1 || span > n_kv)
        g.causal_mask = input_tensor(ctx, GGML_TYPE_F32, span, n_tokens, "dec.causal_mask");
    // Layers are read at their full X rows, so a shorter window leaves rows T_enc to X - 1 without
    // current data. This mask must hide them.
    if (T_enc < X) g.cross_mask = input_tensor(ctx, GGML_TYPE_F32, X, n_tokens, "dec.cross_mask");
    ggml_tensor *self16 = f16_mask(ctx, g.causal_mask, "dec.causal_mask.f16");
    ggml_tensor *cross16 = f16_mask(ctx, g.cross_mask, "dec.cross_mask.f16");

    ggml_tensor *x = detail::embed(ctx, w, g.token_ids, pos_ids, "dec.embed_sum");
    const detail::KvWriter write = [&](ggml_tensor *k, ggml_tensor *v, int layer) {
        // Row of the first new token within the whole cache: with layer 2, n_ctx 448 and n_past 4
        // it is 2 * 448 + 4 = 900. This position is fixed at build time, so a graph built here
        // serves one n_past.
        const int64_t first = static_cast<int64_t>(layer) * cache.n_ctx + n_past;
        ggml_tensor *kd = detail::cache_rows(ctx, cache.self_k, D, first, n_tokens);
        ggml_tensor *vd = detail::cache_rows(ctx, cache.self_v, D, first, n_tokens);
        // Nothing downstream consumes the copy's result, so it would be left out of the graph
        // unless it is expanded explicitly.
        ggml_build_forward_expand(gf, ggml_format_name(ggml_cpy(ctx, k, kd), "dec.%d.k.store", layer));
        ggml_build_forward_expand(gf, ggml_format_name(ggml_cpy(ctx, v, vd), "dec.%d.v.store", layer));
    };
    for (int l = 0; l < hp.decoder.n_layers; ++l) {
        x = detail::decoder_layer_cached(ctx, w.dec_blocks[static_cast<size_t>(l)], cache, l, x, span, self16, X,
                                         cross16, H, flash, write);
        ggml_format_name(x, "dec.block.%d.out", l);
        if (taps) g.block_outputs.push_back(x);
    }
    detail::finish_graph(gf, head(ctx, w, x, raw_logits, "dec.logits_raw", taps ? &g : nullptr), g);
    return g;
}

WhisperStepGraph build_step_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                  decode::EncDecKvCache &cache, int max_n_kv, int T_enc, bool flash) {
    // The step graph is built once and run for many tokens: whatever changes between steps is an
    // input (token, position, cache row, mask), and the shapes depend only on max_n_kv and the
    // cross rows.
    WhisperStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
        log_msg(VELORA_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    const int X = decode::cross_rows_per_layer(cache, T_enc);
    if (!detail::decoder_bound(w, hp) || !decode::kv_cache_ready(cache) || cache.n_seq != 1 || T_enc > X) {
        log_msg(VELORA_LOG_ERROR, "whisper step: weights or cache (%d cross rows) do not fit T_enc=%d", X, T_enc);
        return g;
    }
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_decoder_graph_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "whisper step: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t D = hp.decoder.d_model;
    const int H = hp.decoder.n_heads;
    g.token_id = input_tensor(ctx, GGML_TYPE_I32, 1, 0, "step.token_id");
    g.pos_id = input_tensor(ctx, GGML_TYPE_I32, 1, 0, "step.pos_id");
    // Selects the cache row at run time, counted within a layer. It must stay below max_n_kv, or
    // the new token would be stored outside the window that attention reads.
    g.kv_idx = input_tensor(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    // Created directly as F16, so there is no cast node and the caller writes half-precision
    // values. As the window always spans max_n_kv rows, the mask must hide the ones not filled yet
    // and change as the cache grows.
    g.self_mask = input_tensor(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
    if (T_enc < X) g.cross_mask = input_tensor(ctx, GGML_TYPE_F32, X, 1, "step.cross_mask");
    ggml_tensor *cross16 = f16_mask(ctx, g.cross_mask, "step.cross_mask.f16");

    ggml_tensor *x = detail::embed(ctx, w, g.token_id, g.pos_id, "step.embed");
    // Unlike the writer in build_decoder_graph_kv, this one views all n_ctx rows of the layer and
    // lets ggml_set_rows pick the row from kv_idx when the graph runs. With n_ctx 448, layer 1 and
    // index 7 the keys land in cache row 455. That keeps the offset out of the built graph, so it
    // can be reused for the next token.
    const detail::KvWriter write = [&](ggml_tensor *k, ggml_tensor *v, int layer) {
        const size_t es = ggml_element_size(cache.self_k);
        const size_t off = static_cast<size_t>(layer) * cache.n_ctx * D * es;
        ggml_tensor *kd = ggml_view_2d(ctx, cache.self_k, D, cache.n_ctx, D * es, off);
        ggml_tensor *vd = ggml_view_2d(ctx, cache.self_v, D, cache.n_ctx, D * es, off);
        ggml_build_forward_expand(gf, ggml_format_name(ggml_set_rows(ctx, kd, k, g.kv_idx), "step.%d.k.store", layer));
        ggml_build_forward_expand(gf, ggml_format_name(ggml_set_rows(ctx, vd, v, g.kv_idx), "step.%d.v.store", layer));
    };
    for (int l = 0; l < hp.decoder.n_layers; ++l) {
        x = detail::decoder_layer_cached(ctx, w.dec_blocks[static_cast<size_t>(l)], cache, l, x, max_n_kv, g.self_mask,
                                         X, cross16, H, flash, write);
        ggml_format_name(x, "step.block.%d.out", l);
    }
    detail::finish_step_graph(ctx, gf, w, x, "step.logits_raw", max_n_kv, g);
    return g;
}

} // namespace whisper
} // namespace velora
