// The transformer part of the encoder and its projector, for one utterance or a padded batch.
#include <cmath>
#include <cstdio>

#include "arch/qwen3_asr/encoder.h"
#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace qwen3_asr {
namespace {

// Node capacity of an encoder graph, for the single and the batched form alike. It has to cover
// every layer's nodes, so a deeper encoder or more operations per block may need a larger value.
constexpr size_t k_encoder_nodes = 8192;

// [hd, E, T, B] heads of a projection, as [hd, T, E, B].
ggml_tensor *heads(ggml_context *ctx, ggml_tensor *x, int64_t hd, int64_t E, int64_t T, int64_t B) {
    // The permute swaps the head and token axes so that attention runs over tokens within each
    // head, and the copy makes the result contiguous. With hd 64, E 14 and T 100, [896, 100]
    // becomes [64, 14, 100, 1] and then [64, 100, 14, 1].
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, E, T, B), 0, 2, 1, 3));
}

// Final norm, then D to D with GELU, then D to the output width. The norm's name matters: finish()
// finds that tensor again by the name given here.
ggml_tensor *project(ggml_context *ctx, const QwenAsrWeights &w, ggml_tensor *x) {
    ggml_tensor *ln = ops::named(ops::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.ln_post.out");
    ggml_tensor *h = ops::gelu_erf(ctx, ops::linear(ctx, ln, w.proj1_w, w.proj1_b), ops::on_host(w.proj1_w));
    return ops::linear(ctx, h, w.proj2_w, w.proj2_b);
}

// Creates both graph inputs and stores them in g. The position table has a single chunk's length
// and broadcasts over K, so positions restart in each chunk: with T = 13, token 13 of the joined
// sequence gets row 0 again.
ggml_tensor *positions_added(ggml_context *ctx, EncoderGraph &g, int64_t D, int64_t T, int64_t K) {
    g.sub_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, K);
    ggml_set_name(g.sub_in, "enc.subsample.out");
    ggml_set_input(g.sub_in);
    debug::mark_tensor_for_dump(g.sub_in);
    g.pos_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T);
    ggml_set_name(g.pos_in, "enc.pos_emb.in");
    ggml_set_input(g.pos_in);
    return ggml_cont(ctx, ggml_add(ctx, g.sub_in, g.pos_in));
}

// Reads g.mask, so a builder that needs a mask must create it before this call; a null mask leaves
// attention unmasked.
ggml_tensor *layers(ggml_context *ctx, EncoderGraph &g, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                    ggml_tensor *x, bool flash) {
    const int n = static_cast<int>(w.enc_blocks.size());
    for (int l = 0; l < n; ++l) {
        x = build_enc_block(ctx, x, g.mask, w.enc_blocks[static_cast<size_t>(l)], hp.enc_d_model, hp.enc_n_heads, flash,
                            l);
        if (l == 0) g.block_first = ops::named(x, "enc.block.0.out");
        // A one-layer encoder leaves block_last null, since its single block is already recorded
        // as block_first.
        if (l == n - 1 && n > 1) g.block_last = ggml_format_name(x, "enc.block.%d.out", l);
    }
    return x;
}

// Sets g.graph as the last step, so a failure leaves it null and both builders then return a
// fresh, empty record.
bool finish(ggml_context *ctx, EncoderGraph &g, ggml_tensor *out, const char *fail) {
    g.out = ops::named(out, "enc.proj.out");
    ggml_set_output(g.out);
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_encoder_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s", fail);
        return false;
    }
    g.ln_post = ggml_get_tensor(ctx, "enc.ln_post.out");
    ggml_build_forward_expand(graph, g.out);
    // These tensors already feed g.out, so expanding them again adds no second copy of a node. The
    // null test covers handles that were not set, such as block_last with one layer.
    for (ggml_tensor *t : {g.sub_in, g.pos_add, g.block_first, g.block_last, g.ln_post, g.out})
        if (t != nullptr) {
            debug::mark_tensor_for_dump(t);
            ggml_build_forward_expand(graph, t);
        }
    g.graph = graph;
    return true;
}

} // namespace

// Two residual steps, attention and then feed-forward, each normalising its own input. D must be a
// multiple of E, or the head reshapes do not match the element count. A 2-D x has ne[2] = 1, so
// one utterance takes the same path as a batch. The last sum is left unnamed for layers() to name.
ggml_tensor *build_enc_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *mask, const QwenAsrEncBlock &b,
                             int32_t d_model, int32_t n_heads, bool flash, int layer) {
    const int64_t D = d_model, E = n_heads, hd = D / E, T = x->ne[1], B = x->ne[2];
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "enc.%d.attn", layer);
    ggml_tensor *h = ggml_format_name(ops::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), "enc.%d.attn_norm", layer);
    ggml_tensor *q = heads(ctx, ggml_format_name(ops::linear(ctx, h, b.q_w, b.q_b), "enc.%d.q", layer), hd, E, T, B);
    ggml_tensor *k = heads(ctx, ggml_format_name(ops::linear(ctx, h, b.k_w, b.k_b), "enc.%d.k", layer), hd, E, T, B);
    ggml_tensor *v = heads(ctx, ggml_format_name(ops::linear(ctx, h, b.v_w, b.v_b), "enc.%d.v", layer), hd, E, T, B);
    const ops::AttentionParams p = ops::attention_params(hd, mask, flash, ops::on_host(b.q_w), prefix);
    ggml_tensor *att = ops::attention(ctx, q, k, v, p); // [hd, E, T, B]
    // Head width and head index are the two innermost axes here, so a plain reshape joins them
    // back to D without another permute.
    att = B > 1 ? ggml_reshape_3d(ctx, att, D, T, B) : ggml_reshape_2d(ctx, att, D, T);
    att = ggml_format_name(ops::linear(ctx, att, b.out_w, b.out_b), "enc.%d.attn_proj", layer);
    x = ggml_format_name(ggml_add(ctx, x, att), "enc.%d.attn_res", layer);
    h = ggml_format_name(ops::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b), "enc.%d.ffn_norm", layer);
    ggml_tensor *f = ggml_format_name(ops::gelu_erf(ctx, ops::linear(ctx, h, b.fc1_w, b.fc1_b), ops::on_host(b.fc1_w)),
                                      "enc.%d.ffn.hidden", layer);
    f = ggml_format_name(ops::linear(ctx, f, b.fc2_w, b.fc2_b), "enc.%d.ffn.out", layer);
    return ggml_add(ctx, x, f);
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 const EncoderTiming &t, bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || t.chunks < 1) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx),
                t.chunks);
        return g;
    }
    const int64_t D = hp.enc_d_model, T = t.tokens_per_chunk, K = t.chunks, V = t.valid_tokens;
    ggml_tensor *x = ggml_reshape_2d(ctx, positions_added(ctx, g, D, T, K), D, K * T);
    // Joined chunks leave padding at the tail alone, as just the last chunk can be short. With T =
    // 13, K = 3 and V = 31, the 39 tokens are cut to the first 31, so no mask is needed.
    if (V < K * T) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, V, x->nb[1], 0));
    g.pos_add = ops::named(x, "enc.pos_add.out");
    x = layers(ctx, g, w, hp, x, flash);
    if (!finish(ctx, g, project(ctx, w, x), "qwen3_asr encoder: ggml_new_graph_custom failed")) return EncoderGraph{};
    g.timing = t;
    g.chunks_max = t.chunks;
    // The sequence length after the cut, V, whereas the batched form stores the padded length.
    g.seq_len = static_cast<int32_t>(V);
    return g;
}

EncoderGraph build_encoder_graph_batched(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                         int32_t chunks_max, int32_t batch, bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || chunks_max < 1 || batch < 1) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", chunks_max,
                batch);
        return g;
    }
    // Every chunk has the full window here, so T follows from the hyperparameters. With
    // enc_n_window = 50, 100 mel frames shrink to 50, 25 and 13 tokens, and chunks_max = 3 gives L
    // = 39.
    const int64_t D = hp.enc_d_model, T = aftercnn_len(2 * hp.enc_n_window), L = T * chunks_max;
    ggml_tensor *x = positions_added(ctx, g, D, T, int64_t{chunks_max} * batch);
    // The reshape fixes the input order: each utterance owns chunks_max consecutive chunks of
    // sub_in. With chunks_max = 3 and batch = 2, chunks 0 to 2 belong to entry 0 and chunks 3 to 5
    // to entry 1, so a shorter utterance has to be padded to three.
    x = ggml_reshape_3d(ctx, x, D, L, batch);
    g.pos_add = ops::named(x, "enc.pos_add.out");
    // The element type depends on flash, so whoever fills the mask must write the matching type.
    // The third axis of 1 lets one mask serve all heads of a batch entry.
    g.mask = ggml_new_tensor_4d(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, L, L, 1, batch);
    ggml_set_name(g.mask, "enc.attn_mask.in");
    ggml_set_input(g.mask);
    x = layers(ctx, g, w, hp, x, flash);
    if (!finish(ctx, g, project(ctx, w, x), "qwen3_asr encoder(batched): ggml_new_graph_custom failed"))
        return EncoderGraph{};
    g.batch = batch;
    g.chunks_max = chunks_max;
    g.seq_len = static_cast<int32_t>(L);
    // Valid lengths differ between the entries, so the other timing fields keep their zero
    // defaults.
    g.timing.tokens_per_chunk = static_cast<int32_t>(T);
    return g;
}

} // namespace qwen3_asr
} // namespace velora
