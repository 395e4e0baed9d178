// The encoder graphs: the causal convolution stem, the sliding-window encoder blocks and the
// projector, for a whole clip and for the chunks of a stream.
#include <cstdio>

#include "arch/voxtral_realtime/graphs.h"
#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/sgemm_op.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace voxtral_realtime {
namespace {

// Node capacities handed to new_graph. Building past a graph's capacity aborts in ggml, so a
// change that adds nodes per block, or a model with many more layers, has to stay below this. The
// stem chunk has no encoder blocks and gets by with less.
constexpr size_t k_encoder_nodes = 8192;
constexpr size_t k_stem_nodes = 2048;

// Passing n1 = 0 gives a one-dimensional tensor, which is how the position inputs are made. The
// input flag makes ggml allocate the tensor up front, so data uploaded before compute is not
// overwritten by another node's result.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Where a block's keys and values go: nowhere (attention over the block's own frames) or a ring.
struct RingAccess {
    // A null ring selects attention over the block's own frames, and the three numbers are then
    // unused. With a ring they count frames, not bytes, and are the same for every layer; the
    // layer's offset is added where the views are made.
    causal_lm::KvCache *ring = nullptr;
    int32_t write_slot = 0;
    int32_t read_start = 0;
    int32_t read_len = 0;
};

// Expects x as [head, heads, T, n], since ggml matches the positions against the third dimension.
// The trailing factors leave the frequencies unscaled and the context extension off, so theta and
// the position alone set the rotation.
ggml_tensor *rope(ggml_context *ctx, ggml_tensor *x, ggml_tensor *positions, const HParams &hp) {
    return ggml_rope_ext(ctx, x, positions, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX, hp.enc_max_positions,
                         hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// w · x through the sgemm operation at any row count: a stream chunk has a few dozen frames, which
// ggml_mul_mat would round to F16 for F16 weights and multiply one row at a time.
ggml_tensor *product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    return ops::mul_mat_sgemm_any_rows(ctx, w, x, ops::on_host(w));
}

// A null bias means the layer has none, as for the key projection in encoder_block.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    ggml_tensor *y = product(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// The ring view [head, L, heads] of layer `layer` starting at slot `from`.
ggml_tensor *ring_view(ggml_context *ctx, ggml_tensor *t, const causal_lm::KvCache &ring, const HParams &hp, int layer,
                       int64_t from, int64_t len) {
    // A row is one frame's values for all heads, and each layer owns n_ctx consecutive rows. With
    // n_ctx = 100, layer 2 and from = 5, the view starts at row 205.
    const size_t es = ggml_element_size(t), row = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim * es;
    const size_t offset = (static_cast<size_t>(layer) * ring.n_ctx + static_cast<size_t>(from)) * row;
    // The strides do the permutation: stepping the second dimension moves a whole row to the next
    // frame, stepping the third moves one head within the row. Attention thus gets [head, frames,
    // heads] without a copy, but the view is not contiguous.
    return ggml_view_3d(ctx, t, hp.enc_head_dim, len, hp.enc_n_heads, row, hp.enc_head_dim * es, offset);
}

// One pre-norm block over x [d_model, T, n] (n sequences sharing the mask; the ring serves n = 1).
ggml_tensor *encoder_block(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const EncBlock &b, const HParams &hp,
                           ggml_tensor *positions, ggml_tensor *mask, bool flash, const RingAccess &ring, int layer) {
    // A two-dimensional x has ne[2] = 1 in ggml, so the single clip, the stream chunk and the
    // batch all run through the same code.
    const int64_t hd = hp.enc_head_dim, nh = hp.enc_n_heads, T = x->ne[1], n = x->ne[2];
    const float eps = hp.enc_rms_norm_eps;
    ggml_tensor *h = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), b.norm_attn);
    ggml_tensor *q = ggml_reshape_4d(ctx, linear(ctx, h, b.q_w, b.q_b), hd, nh, T, n);
    ggml_tensor *k = ggml_reshape_4d(ctx, linear(ctx, h, b.k_w, nullptr), hd, nh, T, n);
    ggml_tensor *v = ggml_reshape_4d(ctx, linear(ctx, h, b.v_w, b.v_b), hd, nh, T, n);
    // Rotation comes before the heads and frames are swapped, while the frames are still in the
    // third dimension. It also comes before the ring write, so stored keys already carry the
    // position of their own frame and later chunks read them as they are.
    q = rope(ctx, q, positions, hp);
    k = rope(ctx, k, positions, hp);
    ggml_tensor *kv_k = nullptr, *kv_v = nullptr;
    if (ring.ring != nullptr) {
        // The same layout as in ring_view: layer times n_ctx plus the slot, in rows of all heads.
        // The two must change together, or a chunk would read other rows than it wrote.
        const size_t row = static_cast<size_t>(nh * hd) * ggml_element_size(ring.ring->k);
        const size_t at = (static_cast<size_t>(layer) * ring.ring->n_ctx + static_cast<size_t>(ring.write_slot)) * row;
        // The copies are put into the graph here, ahead of the attention. The read views below
        // refer to the ring tensor and not to the copy, so no graph edge links them; only this
        // order lets a chunk attend to its own new frames. The target is one flat run of T rows,
        // so a write cannot wrap round the ring's end.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, ring.ring->k, nh * hd * T, at)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, ring.ring->v, nh * hd * T, at)));
        kv_k = ring_view(ctx, ring.ring->k, *ring.ring, hp, layer, ring.read_start, ring.read_len);
        kv_v = ring_view(ctx, ring.ring->v, *ring.ring, hp, layer, ring.read_start, ring.read_len);
    } else {
        // Swaps heads and frames as a view, from [head, heads, T, n] to [head, T, heads, n], the
        // shape ring_view yields directly.
        kv_k = ggml_permute(ctx, k, 0, 2, 1, 3);
        kv_v = ggml_permute(ctx, v, 0, 2, 1, 3);
    }
    char name[48];
    std::snprintf(name, sizeof name, "enc.blk.%d.attn", layer);
    ggml_tensor *qh = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3)); // [hd, T, heads, n]
    ops::AttentionParams ap = ops::attention_params(hd, mask, flash, ops::on_host(b.q_w), name);
    ap.contiguous_kv = ring.ring == nullptr;
    ap.sgemm_min_queries = 1;
    // Merges the heads back into one vector of head size times heads per frame, the input width of
    // the output projection. That product need not be spelled as d_model anywhere in the block.
    ggml_tensor *att = ggml_reshape_3d(ctx, ops::attention(ctx, qh, kv_k, kv_v, ap), hd * nh, T, n);
    // First residual: the sum uses the x from before the norm, and the feed-forward half then
    // starts from this new x.
    x = ggml_add(ctx, x, linear(ctx, att, b.out_w, b.out_b));
    ggml_tensor *h2 = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), b.norm_ffn);
    // A gated feed-forward: SiLU of the gate projection scales the up projection element by
    // element, and the down projection returns to the model width. Gate and up have no bias.
    ggml_tensor *f = ggml_mul(ctx, ggml_silu(ctx, product(ctx, b.gate, h2)), product(ctx, b.up, h2));
    return ggml_add(ctx, x, linear(ctx, f, b.down_w, b.down_b));
}

// The projector over the normed x [d_model, T_enc, n]: [hidden, N, n], the frames past N x factor cut.
ggml_tensor *project(ggml_context *ctx, const Weights &w, const HParams &hp, ggml_tensor *enc, int32_t n_tokens) {
    ggml_tensor *x = ggml_cont(ctx, enc);
    // Only whole groups of frames become tokens. With 23 encoder frames and a factor of 4 there
    // are 5 tokens, keep is 20 and the last 3 frames are dropped.
    const int64_t keep = int64_t{n_tokens} * hp.downsample_factor, n = x->ne[2];
    if (x->ne[1] != keep) x = ggml_view_3d(ctx, x, x->ne[0], keep, n, x->nb[1], x->nb[2], 0);
    // After a cut in a batch, the view skips the dropped frames between one sequence and the next,
    // so it is not contiguous. Reshape needs contiguous data, hence this copy.
    x = ggml_cont(ctx, x);
    // Frames lie one after another in memory, so the reshape alone joins each run of
    // downsample_factor frames into one vector. It relies on proj_input_dim being d_model times
    // that factor, which validate() in hparams.cpp enforces.
    x = n == 1 ? ggml_reshape_2d(ctx, x, hp.proj_input_dim, n_tokens)
               : ggml_reshape_3d(ctx, x, hp.proj_input_dim, n_tokens, n);
    ggml_tensor *h = ops::gelu_erf(ctx, product(ctx, w.proj_1, x), ops::on_host(w.proj_1));
    return product(ctx, w.proj_2, h);
}

ggml_tensor *conv_bias_gelu(ggml_context *ctx, ggml_tensor *y, ggml_tensor *bias, bool host) {
    // The convolution's output is [T, channels, n] here, so the bias becomes [1, channels] and is
    // repeated over time. The frame-major path needs no such reshape, because its channels are
    // innermost.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return ops::gelu_erf(ctx, ggml_cont(ctx, y), host);
}

// RMS norm times the learned scale. The clip, batched and chunk encoders all apply it after the
// last block and before project().
ggml_tensor *final_norm(ggml_context *ctx, const Weights &w, const HParams &hp, ggml_tensor *x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), w.enc_final_norm);
}

// The causal stem over frame-major mel rows [mel bins, T, n]: two zero frames before the stride-1
// convolution, one before the stride-2 one, GELU after each: [d_model, T_enc, n].
ggml_tensor *stem(ggml_context *ctx, const Weights &w, ggml_tensor *mel) {
    // One projector weight stands for the whole model's placement: the stem's GELUs take their
    // host setting from it, although the convolution weights are separate tensors.
    const bool host = ops::on_host(w.proj_1);
    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, mel)); // [T, mels, n]
    // Padding goes on the left of the time axis only, so an output frame never depends on later
    // mel frames. With a kernel of 3, two zeros keep the length at T; padding on both sides would
    // leak future frames in and break the match with the streamed stem.
    x = ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0);
    x = conv_bias_gelu(ctx, ops::conv_1d_f32(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b, host);
    // One zero in front fixes the output length that encoder_frames() computes. For T = 7 there
    // are 8 padded frames, and a kernel of 3 at stride 2 gives (8 - 3) / 2 + 1 = 3.
    x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
    x = conv_bias_gelu(ctx, ops::conv_1d_f32(ctx, w.conv1_w, x, 2, 0, 1), w.conv1_b, host); // [T_enc, D, n]
    // Back to frame-major order, which the encoder blocks and the projector's frame joining need.
    return ggml_cont(ctx, ggml_transpose(ctx, x));
}

// Mel frames that make at least one audio token, with the builder's refusal line; false refuses.
bool encoder_sizes(const HParams &hp, int32_t T, int32_t &t_enc, int32_t &n_tokens, const char *too_small) {
    t_enc = encoder_frames(T);
    // The division is guarded here because a factor of zero must end in the refusal below rather
    // than in a crash.
    n_tokens = hp.downsample_factor > 0 ? t_enc / hp.downsample_factor : 0;
    if (n_tokens >= 1) return true;
    // The caller's text is used as the format and has to hold exactly one %d, for the encoder
    // frame count.
    log_msg(VELORA_LOG_ERROR, too_small, t_enc);
    return false;
}

// The chunk's stem on frame-major rows as shifted products (the CPU backend): the caches in front of
// the new frames, no transposes. False where the products do not take the inputs.
bool frame_major_stem(ggml_context *ctx, const Weights &w, EmbedderChunkGraph &g, bool host) {
    // The cached frames stand where stem() pads with zeros, so n + 2 input frames give n outputs
    // with a kernel of 3.
    ggml_tensor *x = ggml_concat(ctx, g.conv0_cache, g.mel_in, 1); // [mels, n + 2]
    ggml_tensor *c0 = ops::conv_1d_rows_sgemm(ctx, w.conv0_w, x, 1, 0, host, 1);
    // Both refusals come before any field of g is written, so time_major_stem can start afresh.
    // Tensors made up to that point stay in the context but are never expanded into the graph, so
    // they are not computed.
    if (c0 == nullptr) return false;
    c0 = ops::gelu_erf(ctx, ggml_add(ctx, c0, w.conv0_b), host); // [D, n]
    // One cached frame plus n new ones at stride 2 give n / 2 outputs: for n = 8, 9 frames give (9
    // - 3) / 2 + 1 = 4.
    ggml_tensor *c1 = ops::conv_1d_rows_sgemm(ctx, w.conv1_w, ggml_concat(ctx, g.conv1_cache, c0, 1), 2, 0, host, 1);
    if (c1 == nullptr) return false;
    const int64_t D = c0->ne[0];
    // The last output of the first convolution, taken after bias and GELU, is what the next chunk
    // must pass in as conv1_cache. It is copied out of c0 so that it is a tensor of its own.
    g.conv1_next = ops::named(ggml_cont(ctx, ggml_view_1d(ctx, c0, D, static_cast<size_t>(c0->ne[1] - 1) * c0->nb[1])),
                              "enc.conv1.cache.next");
    // Marked as output so the allocator does not reuse its memory before the caller has read it
    // back.
    ggml_set_output(g.conv1_next);
    g.out = ops::named(ops::gelu_erf(ctx, ggml_add(ctx, c1, w.conv1_b), host), "enc.embedder.chunk.out");
    ggml_set_output(g.out);
    return true;
}

// The chunk's stem through im2col on time-major rows.
void time_major_stem(ggml_context *ctx, const Weights &w, EmbedderChunkGraph &g, bool host, int32_t n, int64_t D) {
    // Joins cache and new frames while still frame-major, then turns the result to [n + 2, mels]
    // for the convolution.
    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv0_cache, g.mel_in, 1)));
    ggml_tensor *c0 = conv_bias_gelu(ctx, ops::conv_1d_f32(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b, host);
    c0 = ggml_reshape_2d(ctx, c0, c0->ne[0], c0->ne[1]); // [n, D]
    // c0 is time-major here, so one frame's channels are scattered. Transposing first makes the
    // last frame one run of D floats, at offset (n - 1) * D; for n = 8 that is row 7.
    g.conv1_next = ops::named(ggml_cont(ctx, ggml_view_1d(ctx, ggml_cont(ctx, ggml_transpose(ctx, c0)), D,
                                                          static_cast<size_t>(n - 1) * D * sizeof(float))),
                              "enc.conv1.cache.next");
    ggml_set_output(g.conv1_next);
    // The cached frame is turned to [1, D] and joined along time, in front of the new frames.
    x = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.conv1_cache)), c0, 0); // [n + 1, D]
    ggml_tensor *c1 = conv_bias_gelu(ctx, ops::conv_1d_f32(ctx, w.conv1_w, x, 2, 0, 1), w.conv1_b, host);
    c1 = ggml_reshape_2d(ctx, c1, c1->ne[0], c1->ne[1]);
    // Transposed back so that both stem variants hand out [D, n / 2].
    g.out = ops::named(ggml_cont(ctx, ggml_transpose(ctx, c1)), "enc.embedder.chunk.out");
    ggml_set_output(g.out);
}

} // namespace

// Gives half the mel frames, rounded down: 2 and 3 give 1, 4 gives 2, and fewer than 2 give 0. It
// must agree with the padding, kernel and stride in stem(), since positions and mask are sized
// from it before the stem is built.
int32_t encoder_frames(int32_t n_mel_frames) { return n_mel_frames < 2 ? 0 : (n_mel_frames - 2) / 2 + 1; }

// Rounds down twice, as project() does with its cut: 103 mel frames give 51 encoder frames, and
// with a factor of 4 that is 12 tokens. A factor below 1 gives 0 instead of dividing.
int32_t audio_tokens(int32_t n_mel_frames, const HParams &hp) {
    return hp.downsample_factor > 0 ? encoder_frames(n_mel_frames) / hp.downsample_factor : 0;
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const Weights &w, const HParams &hp, int32_t T, bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || T <= 4) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", T);
        return g;
    }
    int32_t t_enc = 0, n = 0;
    // The mel check above does not ensure a token: 6 mel frames give 3 encoder frames, too few for
    // a factor of 4, and are refused here.
    if (!encoder_sizes(hp, T, t_enc, n, "voxtral_realtime encoder: T_enc=%d too small")) return g;
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_encoder_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return g;
    }
    g.mel_in = input(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, T, "enc.mel.in");
    g.positions = input(ctx, GGML_TYPE_I32, t_enc, 0, "enc.positions");
    g.mask = input(ctx, GGML_TYPE_F16, t_enc, t_enc, "enc.attn_mask");
    ggml_tensor *x = stem(ctx, w, g.mel_in);
    // Fixes the stem's result to two dimensions and gives it the name under which it can be found.
    x = ops::named(ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), "enc.embedder.out");
    g.stem_out = x;
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        x = encoder_block(ctx, graph, x, w.enc_blocks[static_cast<size_t>(i)], hp, g.positions, g.mask, flash,
                          RingAccess{}, i);
        ggml_format_name(x, "enc.block.%d.out", i);
        g.block_outs.push_back(debug::mark_tensor_for_dump(x));
    }
    g.enc_out = debug::mark_tensor_for_dump(ops::named(final_norm(ctx, w, hp, x), "enc.out"));
    g.proj_out = ops::named(project(ctx, w, hp, g.enc_out, n), "proj.out");
    ggml_set_output(g.proj_out);
    g.out = g.proj_out;
    debug::mark_tensor_for_dump(g.stem_out);
    // The projector output pulls in everything it depends on. Expanding a tensor that is already
    // in the graph adds nothing, so the further calls only make sure that the intermediate results
    // are present.
    ggml_build_forward_expand(graph, g.out);
    ggml_build_forward_expand(graph, g.stem_out);
    ggml_build_forward_expand(graph, g.enc_out);
    for (ggml_tensor *t : g.block_outs)
        ggml_build_forward_expand(graph, t);
    // Set at the very end, so each early return above leaves it null, which is the caller's sign
    // of a refusal.
    g.graph = graph;
    g.t_enc = t_enc;
    g.n_tokens = n;
    return g;
}

EncoderGraphBatched build_encoder_graph_batched(ggml_context *ctx, const Weights &w, const HParams &hp, int32_t T,
                                                int32_t n, bool flash) {
    EncoderGraphBatched g;
    if (ctx == nullptr || T <= 4 || n <= 0) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)", T, n);
        return g;
    }
    int32_t t_enc = 0, n_tokens = 0;
    if (!encoder_sizes(hp, T, t_enc, n_tokens, "voxtral_realtime encoder(batched): T_enc=%d too small")) return g;
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_encoder_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    // Made by hand because input() goes no further than two dimensions.
    g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, T, n);
    ggml_set_name(g.mel_in, "enc.mel.in.batched");
    ggml_set_input(g.mel_in);
    g.positions = input(ctx, GGML_TYPE_I32, t_enc, 0, "enc.positions.batched");
    // One mask of T_enc by T_enc is enough, as it has no sequence dimension and is repeated over
    // the batch.
    g.mask = input(ctx, GGML_TYPE_F16, t_enc, t_enc, "enc.attn_mask.batched");
    ggml_tensor *x = stem(ctx, w, g.mel_in); // [d_model, T_enc, n]
    for (int i = 0; i < hp.enc_n_layers; ++i)
        x = encoder_block(ctx, graph, x, w.enc_blocks[static_cast<size_t>(i)], hp, g.positions, g.mask, flash,
                          RingAccess{}, i);
    ggml_tensor *p = project(ctx, w, hp, final_norm(ctx, w, hp, x), n_tokens);
    // Keeps the sequence dimension explicit even for n = 1, where project() reshapes to two
    // dimensions.
    g.proj_out = ops::named(ggml_reshape_3d(ctx, p, p->ne[0], n_tokens, n), "proj.out.batched");
    ggml_set_output(g.proj_out);
    ggml_build_forward_expand(graph, g.proj_out);
    g.graph = graph;
    g.t_enc = t_enc;
    g.n_tokens = n_tokens;
    g.n_seq = n;
    return g;
}

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context *ctx, const Weights &w, const HParams &hp, int32_t n) {
    EmbedderChunkGraph g;
    // An even count keeps the stride in step between chunks. With n = 4 the windows are (cache, 0,
    // 1) and (1, 2, 3), and the next starts at frame 3, the one frame kept. With n = 5 the next
    // window would start at frame 3 too, but need frames 3 and 4, and there is room for only one.
    if (ctx == nullptr || n < 2 || n % 2 != 0) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n);
        return g;
    }
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_stem_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
        return g;
    }
    const bool host = ops::on_host(w.proj_1);
    const int64_t D = hp.enc_d_model;
    g.mel_in = input(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n, "enc.mel.chunk.in");
    // All-zero caches reproduce the zero frames of stem(), as a stream's first chunk needs. The
    // next conv0_cache is no output of this graph: it is the last two mel frames, which the caller
    // already has.
    g.conv0_cache = input(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, 2, "enc.conv0.cache");
    g.conv1_cache = input(ctx, GGML_TYPE_F32, D, 1, "enc.conv1.cache");
    // The frame-major form is tried first; on false, the time-major form fills the same two
    // outputs, so the caller sees no difference in shape.
    if (!frame_major_stem(ctx, w, g, host)) time_major_stem(ctx, w, g, host, n, D);
    ggml_build_forward_expand(graph, g.out);
    // The cache for the next chunk does not feed g.out, so without its own expansion it would not
    // be computed.
    ggml_build_forward_expand(graph, g.conv1_next);
    g.graph = graph;
    g.n_out = n / 2;
    return g;
}

EncoderChunkGraph build_encoder_chunk_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                                            causal_lm::KvCache &ring, int32_t n, int32_t write_slot, int32_t read_start,
                                            int32_t read_len, bool flash) {
    EncoderChunkGraph g;
    const int32_t f = hp.downsample_factor;
    // Neither range may wrap: with n_ctx = 100, writing 4 frames at slot 98 would end at 102 and
    // is refused. The sums are taken in 64 bits so that large arguments cannot overflow past the
    // test. A frame count that is no multiple of the factor is refused too, as it would leave part
    // of a token over.
    if (ctx == nullptr || n <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 || f < 1 || n % f != 0 ||
        int64_t{read_start} + read_len > ring.n_ctx || int64_t{write_slot} + n > ring.n_ctx || ring.k == nullptr ||
        ring.v == nullptr) {
        log_msg(VELORA_LOG_ERROR,
                "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                n, write_slot, read_start, read_len, ring.n_ctx);
        return g;
    }
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_encoder_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
        return g;
    }
    g.embed_in = input(ctx, GGML_TYPE_F32, hp.enc_d_model, n, "enc.chunk.embed_in");
    g.positions = input(ctx, GGML_TYPE_I32, n, 0, "enc.chunk.positions");
    // One row per new frame and one column per slot of the read range; column 0 is slot
    // read_start, not slot 0.
    g.mask = input(ctx, GGML_TYPE_F16, read_len, n, "enc.chunk.mask");
    ggml_tensor *x = g.embed_in;
    const RingAccess access{&ring, write_slot, read_start, read_len};
    for (int i = 0; i < hp.enc_n_layers; ++i)
        x = encoder_block(ctx, graph, x, w.enc_blocks[static_cast<size_t>(i)], hp, g.positions, g.mask, flash, access,
                          i);
    g.enc_out = ops::named(final_norm(ctx, w, hp, x), "enc.chunk.enc_out");
    // n is a multiple of f here, so project() cuts no frames.
    g.proj_out = ops::named(project(ctx, w, hp, g.enc_out, n / f), "enc.chunk.proj_out");
    ggml_set_output(g.proj_out);
    // The ring writes are not reachable from this output. They are in the graph because
    // encoder_block expanded them itself.
    ggml_build_forward_expand(graph, g.proj_out);
    ggml_build_forward_expand(graph, g.enc_out);
    g.graph = graph;
    g.n_new = n;
    g.n_attend = read_len;
    g.n_tokens = n / f;
    return g;
}

} // namespace voxtral_realtime
} // namespace velora
