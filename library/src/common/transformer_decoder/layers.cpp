/*
 * Builds the pieces a decoder graph is put together from: ids and positions enter through embed,
 * each block can attend over cache slices taken with head_view and pass through feed_forward, and
 * head turns the last hidden state into logits. The functions only add tensor descriptions to the
 * given context. head_view and attend must agree on one layout, (head_dim, rows, heads,
 * sequences), and decoder_bound is the check of the weights and head count they rely on.
 */
#include "common/transformer_decoder/layers.h"

#include <cmath>

#include "common/nn/attention.h"
#include "common/nn/graph_ops.h"
#include "common/whisper_encoder/parts.h"

namespace velora {
namespace transformer_decoder {
namespace detail {

ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                   const char *name) {
    return ops::input(ctx, type, ne0, ne1, ne2, ne3, name);
}

ggml_tensor *embed(ggml_context *ctx, const DecoderView &w, ggml_tensor *ids, ggml_tensor *pos) {
    ggml_tensor *t = ops::named(ggml_get_rows(ctx, w.token_embd, ids), "dec.token_emb");
    ggml_tensor *p = ops::named(ggml_get_rows(ctx, w.pos_enc, pos), "dec.pos_emb");
    ggml_tensor *x =
        ops::named(ops::layer_norm(ctx, ggml_add(ctx, t, p), w.embed_norm_w, w.embed_norm_b), "dec.embed_norm");
    // As graph outputs these three keep their buffers until the compute ends, so they can be read
    // back afterwards.
    ggml_set_output(t);
    ggml_set_output(p);
    ggml_set_output(x);
    return x;
}

// The strides split the heads without a copy or a permute. With H = 1024 and 8 heads, hd is 128:
// the next row lies 1024 elements on, the next head 128, and the next sequence rows x 1024. The
// cache must therefore store each row as H contiguous elements.
ggml_tensor *head_view(ggml_context *ctx, ggml_tensor *cache, int64_t H, int n_heads, int64_t n, int64_t rows,
                       int64_t S, int64_t first_row) {
    const size_t es = ggml_element_size(cache);
    const int64_t hd = H / n_heads;
    return ggml_view_4d(ctx, cache, hd, n, n_heads, S, static_cast<size_t>(H) * es, static_cast<size_t>(hd) * es,
                        static_cast<size_t>(rows * H) * es, static_cast<size_t>(first_row * H) * es);
}

ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask, int n_heads,
                    bool flash, bool host, const char *prefix) {
    const int64_t H = q->ne[0], n = q->ne[1], S = q->ne[2], hd = H / n_heads;
    // Swaps heads and tokens, (hd, heads, n, S) to (hd, n, heads, S), so the query lines up with
    // the views from head_view.
    ggml_tensor *qh = ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, n_heads, n, S), 0, 2, 1, 3);
    ops::AttentionParams p = ops::attention_params(hd, mask, flash, host, prefix);
    return ggml_reshape_2d(ctx, ops::attention(ctx, qh, k, v, p), H, n * S);
}

ggml_tensor *feed_forward(ggml_context *ctx, const DecoderBlock &b, const DecoderConfig &c, ggml_tensor *x,
                          ggml_tensor **branch) {
    ggml_tensor *h = ops::layer_norm(ctx, x, b.norm_ff_w, b.norm_ff_b);
    h = whisper_encoder::parts::linear(ctx, h, b.ff_in_w, b.ff_in_b);
    h = c.relu ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
    h = whisper_encoder::parts::linear(ctx, h, b.ff_out_w, b.ff_out_b);
    // Taken before the residual add, so a tap sees the feed-forward term alone.
    if (branch != nullptr) *branch = h;
    return ggml_add(ctx, x, h);
}

ggml_tensor *head(ggml_context *ctx, const DecoderView &w, ggml_tensor *x) {
    x = ops::named(ops::layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "dec.out_before_head");
    ggml_tensor *logits = ops::named(whisper_encoder::parts::linear(ctx, x, w.head_w, w.head_b), "dec.logits_raw");
    ggml_set_output(logits);
    return logits;
}

// The blocks pointer is tested before its size is read, and n_heads > 0 protects the divisions H /
// n_heads above. A negative n_layers becomes a huge size_t in the cast and so fails the
// comparison.
bool decoder_bound(const DecoderView &w, const DecoderConfig &c) {
    return w.token_embd != nullptr && w.pos_enc != nullptr && w.final_norm_w != nullptr && w.head_w != nullptr &&
           w.blocks != nullptr && c.n_heads > 0 && w.blocks->size() == static_cast<size_t>(c.n_layers);
}

} // namespace detail
} // namespace transformer_decoder
} // namespace velora
