// The cohere_v2 decoder graphs: the cross-attention cache fill and the multi-stream decoder.
#include "arch/cohere_v2/decoder_graph.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/nn/cached_attention.h"
#include "debug_dump.h"

namespace velora {
namespace cohere_v2 {
namespace {

// Builds the decoder's ggml graphs; nothing is computed here, and the caller fills the inputs and
// runs them. build_cross_kv_graph projects the encoder output into a cross cache, and must be
// computed before a decoder graph that uses that cache, since cross_block only reads it.
// build_decode_graph lays the streams' tokens side by side as columns of one batch: projections,
// norms and feed-forward see the whole batch, while attention is cut per stream because each has
// its own cache. The general form fixes its cache offsets at build time; the static form takes
// them as inputs.
constexpr size_t k_decode_graph_nodes = 16384;
constexpr size_t k_cross_graph_nodes = 1024;
constexpr int k_pad_values = 4;

// State shared by the block builders during one build. E is the number of tokens per stream, so
// stream s owns columns s * E to (s + 1) * E - 1 of every batch tensor.
struct Dec {
    ggml_context *ctx;
    const HParams &hp;
    const std::vector<DecStream> &streams;
    const DecodeOptions &opt;
    DecodeGraph &g;
    int64_t E;

    ggml_tensor *norm(ggml_tensor *x, ggml_tensor *w) const {
        return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.decoder_rms_norm_eps), w);
    }
    // A product input padded by a few values per column and viewed back (a padded row stride).
    ggml_tensor *padded(ggml_tensor *x) const {
        if (!opt.pad_matmul_inputs) return x;
        ggml_tensor *p = ggml_pad(ctx, x, k_pad_values, 0, 0, 0);
        // The view keeps the original row length but the padded stride: a 1024-value F32 column
        // then advances by 4112 bytes instead of 4096. Only two dimensions survive, so x must be
        // [n, N].
        return ggml_view_2d(ctx, p, x->ne[0], x->ne[1], p->nb[1], 0);
    }
    ggml_tensor *mark(ggml_tensor *t, const std::string &name) {
        debug::mark_tensor_for_dump(t);
        g.dumps.emplace_back(name, t);
        return t;
    }
    float scale() const { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(hp.decoder_head_dim))); }
};

ggml_tensor *input(ggml_context *ctx, ggml_type t, int64_t n0, int64_t n1, const char *name) {
    // n1 of 0 asks for a one-dimensional tensor.
    ggml_tensor *x = n1 > 0 ? ggml_new_tensor_2d(ctx, t, n0, n1) : ggml_new_tensor_1d(ctx, t, n0);
    ggml_set_name(x, name);
    ggml_set_input(x);
    return x;
}

// Tokens [first, first + count) of x [a, b, N] as [a, b, count].
ggml_tensor *token_slice(ggml_context *ctx, ggml_tensor *x, int64_t first, int64_t count) {
    return ggml_view_3d(ctx, x, x->ne[0], x->ne[1], count, x->nb[1], x->nb[2], static_cast<size_t>(first) * x->nb[2]);
}

ggml_tensor *join(ggml_context *ctx, const std::vector<ggml_tensor *> &parts) {
    // parts must not be empty. Joining in stream order along dimension 1 restores the batch's
    // column order, which the residual add relies on.
    ggml_tensor *out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i)
        out = ggml_concat(ctx, out, parts[i], 1);
    return out;
}

// One stream's self-attention: writes its keys and values into the cache, attends the cache.
ggml_tensor *stream_self_attention(Dec &d, int layer, size_t s, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v) {
    ggml_context *ctx = d.ctx;
    const KvCache &c = *d.streams[s].cache;
    const int64_t Dh = d.hp.decoder_head_dim, G = d.hp.decoder_n_kv_heads, E = d.E, p = d.streams[s].n_past;
    ggml_tensor *K = c.self_k_cache, *V = c.self_v_cache;
    const size_t ko = static_cast<size_t>(layer) * K->nb[3], vo = static_cast<size_t>(layer) * V->nb[3];
    ggml_tensor *keys, *vals, *mask;
    // The static form scatters one token through index inputs, so the position is data rather than
    // part of the graph.
    if (d.opt.static_step > 0) {
        const int64_t W = step_window(c.n_ctx, d.opt.kv_window);
        ggml_tensor *klayer = ggml_view_3d(ctx, K, Dh, c.n_ctx, G, K->nb[1], K->nb[2], ko);
        // With a single token, [Dh, G, 1] can be reshaped to [Dh, 1, G] without a permute, and the
        // one row index serves all G heads.
        ggml_tensor *kw = ggml_set_rows(ctx, klayer, ggml_reshape_3d(ctx, ggml_cont(ctx, k), Dh, 1, G), d.g.k_rows[s]);
        const int64_t flat = static_cast<int64_t>(c.n_ctx) * Dh * G;
        // Positions are the fastest dimension of the value cache, so one token's values lie n_ctx
        // elements apart. Viewing the layer as rows of one element lets set_rows scatter the Dh *
        // G values, each with its own index.
        ggml_tensor *vlayer = ggml_view_2d(ctx, V, 1, flat, ggml_element_size(V), vo);
        ggml_tensor *vw = ggml_set_rows(ctx, vlayer, ggml_reshape_2d(ctx, ggml_cont(ctx, v), 1, Dh * G), d.g.v_rows[s]);
        const size_t es = ggml_element_size(V);
        // Reading through the set_rows results, not through K and V, makes the attention depend on
        // the writes. The window is the first W positions, so the token's position must be below
        // W; the step mask covers the slots not yet written.
        keys = ggml_view_3d(ctx, kw, Dh, W, G, kw->nb[1], kw->nb[2], 0);
        vals = ggml_view_3d(ctx, vw, W, Dh, G, static_cast<size_t>(c.n_ctx) * es,
                            static_cast<size_t>(c.n_ctx) * Dh * es, 0);
        mask = d.g.step_masks[s];
    } else {
        ggml_tensor *kdst = ggml_view_3d(ctx, K, Dh, E, G, K->nb[1], K->nb[2], ko + static_cast<size_t>(p) * K->nb[1]);
        ggml_tensor *vdst = ggml_view_3d(ctx, V, E, Dh, G, V->nb[1], V->nb[2], vo + static_cast<size_t>(p) * V->nb[0]);
        // The copies are expanded into the graph here because the views read below come straight
        // from K and V and carry no dependency on them. Without this, attention could run before
        // the new keys and values are stored.
        ggml_build_forward_expand(d.g.graph, ggml_cpy(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), kdst));
        ggml_build_forward_expand(d.g.graph, ggml_cpy(ctx, ggml_permute(ctx, v, 1, 2, 0, 3), vdst));
        keys = ggml_view_3d(ctx, K, Dh, p + E, G, K->nb[1], K->nb[2], ko);
        vals = ggml_view_3d(ctx, V, p + E, Dh, G, V->nb[1], V->nb[2], vo);
        // A single token may see everything cached, so it needs no mask and streams may stand at
        // different positions. With E > 1 they share one mask as wide as stream 0's past plus E,
        // so their n_past must be equal.
        mask = E > 1 ? d.g.causal_mask : nullptr;
    }
    return ops::cached_gqa_attention(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), keys, vals, mask, d.scale());
}

ggml_tensor *self_block(Dec &d, const DecBlock &b, ggml_tensor *x, int layer) {
    ggml_context *ctx = d.ctx;
    const int64_t Dh = d.hp.decoder_head_dim, H = d.hp.decoder_n_heads, G = d.hp.decoder_n_kv_heads, N = x->ne[1];
    ggml_tensor *h = d.padded(d.norm(x, b.norm_self));
    ggml_tensor *q, *k, *v;
    // A packed projection yields H * Dh query values, then G * Dh keys, then G * Dh values per
    // column. With Dh 64, H 16 and G 4 the keys start at value 1024 and the values at 1280.
    if (b.self_qkv != nullptr) {
        ggml_tensor *y = ggml_mul_mat(ctx, b.self_qkv, h);
        const size_t es = ggml_element_size(y);
        q = ggml_view_3d(ctx, y, Dh, H, N, Dh * es, y->nb[1], 0);
        k = ggml_view_3d(ctx, y, Dh, G, N, Dh * es, y->nb[1], H * Dh * es);
        v = ggml_view_3d(ctx, y, Dh, G, N, Dh * es, y->nb[1], (H + G) * Dh * es);
    } else {
        q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_q, h), Dh, H, N);
        k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_k, h), Dh, G, N);
        v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_v, h), Dh, G, N);
    }
    q = d.norm(q, b.self_q_norm);
    k = d.norm(k, b.self_k_norm);
    if (d.opt.static_step > 0) {
        // The static form computes the rotation from the positions input. The NEOX type pairs
        // value i with value i + Dh / 2, the same pairing as rope_rotate_half in the other branch.
        q = ggml_rope_ext(ctx, q, d.g.positions, nullptr, static_cast<int>(Dh), GGML_ROPE_TYPE_NEOX, 0,
                          d.hp.decoder_rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        k = ggml_rope_ext(ctx, k, d.g.positions, nullptr, static_cast<int>(Dh), GGML_ROPE_TYPE_NEOX, 0,
                          d.hp.decoder_rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    } else {
        // The middle dimension of 1 broadcasts each token's table over its heads.
        ggml_tensor *cs = ggml_reshape_3d(ctx, d.g.rope_cos, Dh, 1, N);
        ggml_tensor *sn = ggml_reshape_3d(ctx, d.g.rope_sin, Dh, 1, N);
        q = rope_rotate_half(ctx, q, cs, sn);
        k = rope_rotate_half(ctx, k, cs, sn);
    }
    v = ggml_cont(ctx, v);
    std::vector<ggml_tensor *> parts;
    for (size_t s = 0; s < d.streams.size(); ++s) {
        // For example, with E = 3 stream 2 takes columns 6 to 8.
        const int64_t first = static_cast<int64_t>(s) * d.E;
        parts.push_back(stream_self_attention(d, layer, s, token_slice(ctx, q, first, d.E),
                                              token_slice(ctx, k, first, d.E), token_slice(ctx, v, first, d.E)));
    }
    return ggml_add(ctx, x, ggml_mul_mat(ctx, b.self_out, d.padded(join(ctx, parts))));
}

// Only the queries are computed here; keys and values were projected, and the keys normalised,
// when the cross cache was filled. There is no rotation and no mask, so each token attends all
// n_enc cached frames of its own stream.
ggml_tensor *cross_block(Dec &d, const DecBlock &b, ggml_tensor *x, int layer) {
    ggml_context *ctx = d.ctx;
    const int64_t Dh = d.hp.decoder_head_dim, H = d.hp.decoder_n_heads, N = x->ne[1];
    ggml_tensor *h = d.padded(d.norm(x, b.norm_cross));
    ggml_tensor *qc = d.norm(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.cross_q, h), Dh, H, N), b.cross_q_norm);
    std::vector<ggml_tensor *> parts;
    for (size_t s = 0; s < d.streams.size(); ++s) {
        const KvCache &c = *d.streams[s].cache;
        ggml_tensor *K = c.cross_k_cache, *V = c.cross_v_cache;
        ggml_tensor *keys = ggml_view_3d(ctx, K, Dh, c.n_enc, H, K->nb[1], K->nb[2], layer * K->nb[3]);
        ggml_tensor *vals = ggml_view_3d(ctx, V, c.n_enc, Dh, H, V->nb[1], V->nb[2], layer * V->nb[3]);
        ggml_tensor *q = ggml_permute(ctx, token_slice(ctx, qc, static_cast<int64_t>(s) * d.E, d.E), 0, 2, 1, 3);
        parts.push_back(ops::cached_gqa_attention(ctx, q, keys, vals, nullptr, d.scale()));
    }
    return ggml_add(ctx, x, ggml_mul_mat(ctx, b.cross_out, d.padded(join(ctx, parts))));
}

ggml_tensor *ffn_block(Dec &d, const DecBlock &b, ggml_tensor *x, int layer) {
    ggml_context *ctx = d.ctx;
    ggml_tensor *h = d.padded(d.norm(x, b.norm_ff));
    // Both forms compute SiLU(gate) * up. The packed one has the gate in the first half of each
    // column and the up projection in the second.
    ggml_tensor *act = b.ffn_gate_up != nullptr
                           ? ggml_swiglu(ctx, ggml_mul_mat(ctx, b.ffn_gate_up, h))
                           : ggml_swiglu_split(ctx, ggml_mul_mat(ctx, b.ffn_gate, h), ggml_mul_mat(ctx, b.ffn_up, h));
    if (d.opt.dump_mlp) d.mark(act, "dec.block." + std::to_string(layer) + ".mlp.swiglu");
    return ggml_add(ctx, x, ggml_mul_mat(ctx, b.ffn_down, d.padded(act)));
}

void make_inputs(Dec &d, int64_t N) {
    ggml_context *ctx = d.ctx;
    DecodeGraph &g = d.g;
    const int64_t Dh = d.hp.decoder_head_dim, G = d.hp.decoder_n_kv_heads;
    g.tokens = input(ctx, GGML_TYPE_I32, N, 0, "dec.tokens");
    g.rope_cos = input(ctx, GGML_TYPE_F32, Dh, N, "dec.rope.cos");
    g.rope_sin = input(ctx, GGML_TYPE_F32, Dh, N, "dec.rope.sin");
    // The width comes from stream 0 alone, which is why a multi-token batch needs equal pasts.
    if (d.E > 1) g.causal_mask = input(ctx, GGML_TYPE_F32, d.streams[0].n_past + d.E, d.E, "dec.causal_mask");
    // In the general form positions stays null and the per-stream vectors stay empty.
    if (d.opt.static_step <= 0) return;
    g.positions = input(ctx, GGML_TYPE_I32, N, 0, "dec.positions");
    for (size_t s = 0; s < d.streams.size(); ++s) {
        char name[48];
        std::snprintf(name, sizeof name, "dec.k_rows.%zu", s);
        g.k_rows.push_back(input(ctx, GGML_TYPE_I64, 1, 0, name));
        std::snprintf(name, sizeof name, "dec.v_rows.%zu", s);
        // One index per scalar, matching the one-element rows of the value scatter.
        g.v_rows.push_back(input(ctx, GGML_TYPE_I64, Dh * G, 0, name));
        std::snprintf(name, sizeof name, "dec.step_mask.%zu", s);
        g.step_masks.push_back(
            input(ctx, GGML_TYPE_F32, step_window(d.streams[s].cache->n_ctx, d.opt.kv_window), 1, name));
    }
}

} // namespace

// With n_ctx 1024, a window of 256 stays 256, while 0 and 2000 both give 1024. Graph building and
// any caller sizing a window must agree on this result.
int32_t step_window(int32_t n_ctx, int32_t kv_window) { return kv_window < 1 || kv_window > n_ctx ? n_ctx : kv_window; }

// The cache must already be initialised, and enc_in must receive exactly cache.n_enc frames, as
// the views cover the whole frame dimension.
CrossKvGraph build_cross_kv_graph(ggml_context *ctx, const Weights &w, const HParams &hp, const KvCache &cache) {
    CrossKvGraph out;
    out.graph = ggml_new_graph_custom(ctx, k_cross_graph_nodes, false);
    const int64_t D = hp.decoder_d_model, Dh = hp.decoder_head_dim, H = hp.decoder_n_heads, n = cache.n_enc;
    out.enc_in = input(ctx, GGML_TYPE_F32, D, n, "dec.cross.enc_in");
    ggml_tensor *K = cache.cross_k_cache, *V = cache.cross_v_cache;
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const DecBlock &b = w.dec_blocks[i];
        ggml_tensor *k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.cross_k, out.enc_in), Dh, H, n);
        k = ggml_mul(ctx, ggml_rms_norm(ctx, k, hp.decoder_rms_norm_eps), b.cross_k_norm);
        ggml_tensor *v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.cross_v, out.enc_in), Dh, H, n);
        ggml_tensor *kdst = ggml_view_3d(ctx, K, Dh, n, H, K->nb[1], K->nb[2], i * K->nb[3]);
        ggml_tensor *vdst = ggml_view_3d(ctx, V, n, Dh, H, V->nb[1], V->nb[2], i * V->nb[3]);
        // The graph has no result tensor: its effect is these copies, so each must be expanded
        // explicitly. The permutes bring [Dh, H, n] to [Dh, n, H] for keys and [n, Dh, H] for
        // values, and the copy converts to the cache's type.
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), kdst));
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, ggml_permute(ctx, v, 1, 2, 0, 3), vdst));
    }
    return out;
}

DecodeGraph build_decode_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                               const std::vector<DecStream> &streams, const DecodeOptions &opt) {
    DecodeGraph g;
    g.graph = ggml_new_graph_custom(ctx, k_decode_graph_nodes, false);
    // The static form is one token per stream whatever n_tokens says.
    Dec d{ctx, hp, streams, opt, g, opt.static_step > 0 ? 1 : opt.n_tokens};
    const int64_t N = static_cast<int64_t>(streams.size()) * d.E;
    make_inputs(d, N);
    ggml_tensor *x = ggml_get_rows(ctx, w.dec_embed, g.tokens); // [D, N]
    if (opt.dump) d.mark(x, "dec.token_emb");
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const DecBlock &b = w.dec_blocks[i];
        const int layer = static_cast<int>(i);
        x = self_block(d, b, x, layer);
        x = cross_block(d, b, x, layer);
        x = ffn_block(d, b, x, layer);
        if (opt.dump) d.mark(x, "dec.block." + std::to_string(layer) + ".out");
    }
    ggml_tensor *h = d.padded(d.norm(x, w.dec_final_norm));
    if (opt.dump) d.mark(h, "dec.out_before_head");
    // The token embedding doubles as the output head. Logits are produced for every column, so
    // after a multi-token run a stream's next token is read at its last column, s * E + E - 1.
    g.logits = ggml_mul_mat(ctx, w.dec_embed, h);
    ggml_set_name(g.logits, "dec.logits");
    ggml_set_output(g.logits);
    if (opt.dump) d.mark(g.logits, "dec.logits_raw");
    g.next_tokens = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.next_tokens, "dec.next_tokens");
    ggml_set_output(g.next_tokens);
    ggml_build_forward_expand(g.graph, g.next_tokens);
    // Dumped tensors are made graph members explicitly; nodes already present are not added twice.
    for (const auto &dp : g.dumps)
        ggml_build_forward_expand(g.graph, dp.second);
    return g;
}

} // namespace cohere_v2
} // namespace velora
