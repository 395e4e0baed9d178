// The decoder block of the causal language models in its five forms; they differ only in how the
// new keys and values are written to the cache and which cache positions attention reads.
#include <cmath>
#include <cstdio>

#include "common/nn/attention.h"
#include "common/nn/causal_lm.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "log.h"

namespace velora {
namespace causal_lm {
namespace {

// Where one form writes and reads the cache of one layer.
struct CacheAccess {
    int64_t t;              // new positions per sequence
    int64_t n_seq;          // sequences in this graph (0: one sequence, 3-D attention views)
    int64_t n_attend;       // positions attention reads
    // The batched forms start at the layer's slab for sequence 0 and reach the others by the slab
    // stride; the single-sequence forms point straight at their own slab.
    size_t slab_offset;     // bytes from the start of k / v to the first slab read or written
    ggml_tensor *rows;      // I64 row indices for ggml_set_rows, NULL: copy positions 0 .. t - 1
    bool one_per_seq;       // batched step: one token per sequence, one position and one row each
    bool cacheless = false; // attention reads the fresh keys and values; nothing is written
};

ggml_tensor *rms(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, float eps) {
    ggml_tensor *y = ggml_rms_norm(ctx, x, eps);
    return w != nullptr ? ggml_mul(ctx, y, w) : y;
}

// ggml takes one position per entry of the third dimension, so x must arrive as [head_dim, heads,
// tokens, ...]. The extension factor of 0 keeps YaRN off, so the last two values have no effect.
ggml_tensor *rope(ggml_context *ctx, ggml_tensor *x, ggml_tensor *positions, const BlockParams &p) {
    return ggml_rope_ext(ctx, x, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.rope_n_ctx_orig,
                         p.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Writes t new positions (x: [F, t, n_seq]) of one cache tensor and returns the attention view.
ggml_tensor *write_and_view(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *cache_t, ggml_tensor *fresh,
                            const KvCache &cache, const BlockParams &p, const CacheAccess &a) {
    // One position takes f elements: head_dim 64, 4 key/value heads and F16 give f = 256, a row of
    // 512 bytes and, with n_ctx = 1000, a slab of 512000 bytes.
    const int64_t hd = p.head_dim, kvh = p.n_kv_heads, f = hd * kvh;
    const size_t es = ggml_element_size(cache_t);
    const size_t row = static_cast<size_t>(f) * es, slab = static_cast<size_t>(cache.n_ctx) * row;
    const int64_t seqs = a.n_seq > 0 ? a.n_seq : 1;
    // This copy covers t x f elements, one sequence's worth, from the start of the slab; the
    // batched forms therefore need rows.
    if (a.rows == nullptr) {
        ggml_tensor *dst = ggml_view_1d(ctx, cache_t, a.t * f, a.slab_offset);
        // The write is put into the graph at once because the view returned below is taken from
        // the cache tensor, not from this result. Nothing else would pull the write in or place it
        // before the attention that reads it.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, fresh, dst));
    } else if (a.n_seq > 0) {
        ggml_tensor *dst = ggml_view_3d(ctx, cache_t, f, cache.n_ctx, seqs, row, slab, a.slab_offset);
        ggml_tensor *src = ggml_reshape_3d(ctx, fresh, f, a.t, seqs);
        // nr / t is the number of index lists: with t = 3 and 4 sequences, 12 entries give one
        // list per sequence, and 3 entries give a single list that ggml_set_rows applies to all of
        // them. Indices count positions inside a slab, not in the whole cache.
        const int64_t nr = ggml_nelements(a.rows);
        ggml_tensor *idx =
            a.one_per_seq ? ggml_reshape_2d(ctx, a.rows, 1, seqs) : ggml_reshape_2d(ctx, a.rows, a.t, nr / a.t);
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, dst, src, idx));
    } else {
        ggml_tensor *dst = ggml_view_2d(ctx, cache_t, f, cache.n_ctx, row, a.slab_offset);
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, dst, ggml_reshape_2d(ctx, fresh, f, a.t), a.rows));
    }
    // The cache stores the heads of one position side by side. Swapping the two strides puts
    // positions before heads, as attention expects, without a copy. The view covers positions 0 to
    // n_attend - 1 whether or not they were filled, so the mask has to hide unfilled ones.
    if (a.n_seq > 0) return ggml_view_4d(ctx, cache_t, hd, a.n_attend, kvh, seqs, row, hd * es, slab, a.slab_offset);
    return ggml_view_3d(ctx, cache_t, hd, a.n_attend, kvh, row, hd * es, a.slab_offset);
}

// Intermediate tensors are named "blk.<layer>.*".
ggml_tensor *decoder_block(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                           const BlockParams &p, const KvCache &cache, const CacheAccess &a, ggml_tensor *mask,
                           ggml_tensor *positions, bool flash, bool last_only, int layer) {
    const int64_t hd = p.head_dim, nh = p.n_heads, kvh = p.n_kv_heads;
    const int64_t seqs = a.n_seq > 0 ? a.n_seq : 1;
    ggml_tensor *h = ggml_format_name(rms(ctx, x, view.attn_norm, p.rms_eps), "blk.%d.attn_norm", layer);
    ggml_tensor *q = ggml_format_name(ops::mul_mat_acc32(ctx, view.wq, h), "blk.%d.q", layer);
    ggml_tensor *k = ggml_format_name(ops::mul_mat_acc32(ctx, view.wk, h), "blk.%d.k", layer);
    ggml_tensor *v = ggml_format_name(ops::mul_mat_acc32(ctx, view.wv, h), "blk.%d.v", layer);

    // Heads, with the token axis where RoPE reads the positions: [hd, heads, T(, n_seq)]; the batched
    // step puts one token per sequence on that axis.
    const int64_t tok = a.one_per_seq ? seqs : a.t;
    // For 4 sequences, the batched step gives [hd, heads, 4, 1] and so one position per sequence,
    // while a batched prefill of 3 tokens gives [hd, heads, 3, 4], where the same 3 positions
    // serve every sequence.
    const int64_t outer = a.one_per_seq ? 1 : seqs;
    q = ggml_reshape_4d(ctx, q, hd, nh, tok, outer);
    k = ggml_reshape_4d(ctx, k, hd, kvh, tok, outer);
    v = ggml_reshape_4d(ctx, v, hd, kvh, tok, outer);
    // The norms come before RoPE because their weights scale single elements, which the rotation
    // then mixes in pairs.
    if (view.q_norm != nullptr) q = rms(ctx, q, view.q_norm, p.rms_eps);
    if (view.k_norm != nullptr) k = rms(ctx, k, view.k_norm, p.rms_eps);
    q = ggml_format_name(rope(ctx, q, positions, p), "blk.%d.q_rope", layer);
    k = ggml_format_name(rope(ctx, k, positions, p), "blk.%d.k_rope", layer);

    ggml_tensor *kview = nullptr, *vview = nullptr;
    // Here attention depends directly on k and v, so no separate graph entry is needed and the
    // cache tensors are not touched.
    if (a.cacheless) {
        kview =
            ggml_format_name(ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3)), "blk.%d.k_all", layer); // [hd, T, kvh]
        vview = ggml_format_name(ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3)), "blk.%d.v_all", layer);
    } else {
        // Keys enter the cache already rotated and are never rotated again, so the positions given
        // when a token is written are final.
        kview = ggml_format_name(write_and_view(ctx, graph, cache.k, k, cache, p, a), "blk.%d.k_cache", layer);
        vview = ggml_format_name(write_and_view(ctx, graph, cache.v, v, cache, p, a), "blk.%d.v_cache", layer);
    }

    // AttentionParams holds the name as a plain pointer, so this buffer must live until
    // attention() returns.
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "blk.%d.attn", layer);
    // The reshape moves the batched step's sequences from the token axis to the batch axis, [hd,
    // nh, 1, seqs], so that each query meets only its own sequence's keys.
    q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, nh, a.t, seqs), 0, 2, 1, 3)); // [hd, T, H, S]
    ggml_format_name(q, "%s.q", prefix);
    // A cacheless pass may have no cache tensor at all, so a weight tells the backend instead.
    const bool host = ops::on_host(a.cacheless ? view.wq : cache.k);
    ops::AttentionParams ap = ops::attention_params(hd, mask, flash, host, prefix);
    if (p.attention_multiplier > 0.0f) ap.scale = p.attention_multiplier;
    ggml_tensor *att = ops::attention(ctx, q, kview, vview, ap); // [hd, H, T, S]
    // The attention result is contiguous with the heads of a token adjacent, so a reshape alone
    // joins them.
    att = a.one_per_seq ? ggml_reshape_2d(ctx, att, nh * hd, seqs)
          : a.n_seq > 0 ? ggml_reshape_3d(ctx, att, nh * hd, a.t, seqs)
                        : ggml_reshape_2d(ctx, att, nh * hd, a.t);
    ggml_tensor *o = ggml_format_name(ops::mul_mat_acc32(ctx, view.wo, att), "blk.%d.attn_proj", layer);
    if (p.residual_multiplier != 1.0f) o = ggml_scale(ctx, o, p.residual_multiplier);
    ggml_tensor *y = ggml_format_name(ggml_add(ctx, x, o), "blk.%d.attn_res", layer);
    // Rows are dropped only after attention, so the keys and values of the whole chunk are still
    // cached. With t = 5 the view starts at 4 x nb[1]. The block then returns one position, which
    // a following block built for t tokens could not take.
    if (last_only && a.t > 1)
        y = ggml_cont(ctx, ggml_view_2d(ctx, y, y->ne[0], 1, y->nb[1], static_cast<size_t>(a.t - 1) * y->nb[1]));

    ggml_tensor *f = ggml_format_name(rms(ctx, y, view.ffn_norm, p.rms_eps), "blk.%d.ffn_norm", layer);
    if (view.ffn_scale != nullptr) f = ggml_format_name(ggml_mul(ctx, f, view.ffn_scale), "blk.%d.ffn_scaled", layer);
    // ggml_swiglu applies SiLU to the first half of each row and multiplies by the second, which
    // is why the gate rows must come first in gate_up.
    f = ggml_format_name(ggml_swiglu(ctx, ops::mul_mat_acc32(ctx, view.gate_up, f)), "blk.%d.ffn.hidden", layer);
    f = ggml_format_name(ops::mul_mat_acc32(ctx, view.down, f), "blk.%d.ffn.out", layer);
    if (p.residual_multiplier != 1.0f) f = ggml_scale(ctx, f, p.residual_multiplier);
    return ggml_add(ctx, y, f);
}

// Each factor is widened before multiplying, so large caches do not overflow 32 bits. The result
// serves both k and v although only k's element size is read, so the two must share a type.
size_t slab_bytes(const KvCache &cache, const BlockParams &p, int64_t slab) {
    return static_cast<size_t>(slab) * static_cast<size_t>(cache.n_ctx) * static_cast<size_t>(p.head_dim) *
           static_cast<size_t>(p.n_kv_heads) * ggml_element_size(cache.k);
}

} // namespace

ggml_tensor *block_prefill(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                           const BlockParams &params, KvCache &cache, int layer, int n_tokens, ggml_tensor *mask,
                           ggml_tensor *positions, BlockOpts opts) {
    // Layer 2 with n_seq = 4 and seq_index = 1 gives slab 9. The graph itself still handles one
    // sequence, hence the 0 for n_seq below. Writing starts at position 0, so a second call on the
    // same slab overwrites the first.
    const int64_t slab = int64_t{layer} * opts.n_seq + opts.seq_index;
    CacheAccess a{n_tokens, 0, n_tokens, 0, nullptr, false};
    a.cacheless = opts.cacheless;
    // slab_bytes reads cache.k, which may be null in a cacheless pass.
    if (!a.cacheless) a.slab_offset = slab_bytes(cache, params, slab);
    return decoder_block(ctx, graph, x, view, params, cache, a, mask, positions, opts.flash, opts.last_only, layer);
}

ggml_tensor *block_step(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                        const BlockParams &params, KvCache &cache, int layer, int n_attend, ggml_tensor *mask,
                        ggml_tensor *positions, ggml_tensor *rows, bool flash) {
    return block_step_n(ctx, graph, x, view, params, cache, layer, 1, n_attend, mask, positions, rows, flash);
}

ggml_tensor *block_step_n(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                          const BlockParams &params, KvCache &cache, int layer, int n_new, int n_attend,
                          ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *rows, bool flash) {
    // The layer number alone is the slab index, which holds only for a cache of one sequence.
    // n_attend must reach past the rows written here, or the new tokens do not see themselves.
    const CacheAccess a{n_new, 0, n_attend, slab_bytes(cache, params, layer), rows, false};
    return decoder_block(ctx, graph, x, view, params, cache, a, mask, positions, flash, false, layer);
}

ggml_tensor *block_step_batched(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                                const BlockParams &params, KvCache &cache, int layer, int n_attend, int n_seq,
                                ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *rows, bool flash) {
    if (!flash) {
        log_msg(VELORA_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
        return nullptr;
    }
    // A mask's second dimension counts queries, but here each sequence has a single query. [n_kv,
    // n_seq] therefore becomes [n_kv, 1, 1, n_seq]; a mask already in that form has more than two
    // dimensions and passes unchanged.
    if (mask != nullptr && ggml_n_dims(mask) <= 2 && mask->ne[1] == n_seq && n_seq > 1)
        mask = ggml_reshape_4d(ctx, mask, mask->ne[0], 1, 1, n_seq);
    const CacheAccess a{1, n_seq, n_attend, slab_bytes(cache, params, int64_t{layer} * n_seq), rows, true};
    return decoder_block(ctx, graph, x, view, params, cache, a, mask, positions, true, false, layer);
}

ggml_tensor *block_prefill_batched(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                                   const BlockParams &params, KvCache &cache, int layer, int n_tokens, int n_seq,
                                   ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *rows, bool flash) {
    if (!flash) {
        log_msg(VELORA_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    // Attention reads just the n_tokens first positions of each slab, so rows should place this
    // prompt there.
    const CacheAccess a{n_tokens, n_seq, n_tokens, slab_bytes(cache, params, int64_t{layer} * n_seq), rows, false};
    return decoder_block(ctx, graph, x, view, params, cache, a, mask, positions, true, false, layer);
}

} // namespace causal_lm
} // namespace velora
