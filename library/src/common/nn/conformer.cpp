/*
 * Builds the ggml graph of one conformer encoder layer; values are computed when the caller runs
 * the graph. build_conformer_block chains a half-weighted feed-forward step, relative-position
 * attention, a convolution module and a second feed-forward step, each added to its input, and
 * ends with a layer norm. conv_module tries a fused form first and otherwise goes step by step,
 * turning the data from channels first to time first and back. The variants that work in blocks of
 * rows add their result into x itself. Streaming state comes in through the cache tensors in
 * BlockParams, and the copies that produce the next state are put into cache_graph.
 */
#include "common/nn/conformer.h"

#include <algorithm>
#include <cstring>

#include "common/nn/depthwise_op.h"
#include "common/nn/gelu.h"
#include "common/nn/glu_op.h"
#include "common/nn/sgemm_op.h"
#include "common/nn/transpose_op.h"
#include "env.h"

namespace velora {
namespace conformer {
namespace {

// The callback runs while the graph is being built, so it can name or record the tensor but not
// read computed values from it.
void observe(const BlockObserver *observer, const char *name, ggml_tensor *t) {
    if (observer != nullptr && observer->callback != nullptr) observer->callback(observer->user, name, t);
}

// ggml_n_dims ignores trailing dimensions of 1, so a [1, C_in, C_out] kernel counts as
// three-dimensional as long as C_out is above 1.
bool is_2d_weight(const ggml_tensor *w) { return ggml_n_dims(w) <= 2; }

// A [1, 512, 1024] kernel becomes a [512, 1024] matrix over the same data. This relies on a kernel
// width of 1; a wider kernel would be merged into the input channels.
ggml_tensor *as_matrix(ggml_context *ctx, ggml_tensor *w) {
    return is_2d_weight(w) ? w : ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]);
}

// A pointwise convolution as a product (w a matrix or a [1, C_in, C_out] kernel), plus b when given:
// the sgemm operation when w is in a CPU buffer (its matrix view has no buffer of its own yet), for F16
// weights at any row count so that x is not rounded to F16.
ggml_tensor *pointwise_product(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    ggml_tensor *m = as_matrix(ctx, w);
    ggml_tensor *y = w->type == GGML_TYPE_F16 ? ops::mul_mat_sgemm_any_rows(ctx, m, x, ops::on_host(w))
                                              : ops::mul_mat_sgemm(ctx, m, x, ops::on_host(w));
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// First half of dimension `dim` (0 or 1) times the sigmoid of the second half.
ggml_tensor *glu(ggml_context *ctx, ggml_tensor *h, int dim) {
    const int64_t half = h->ne[dim] / 2;
    // Byte offset of the gate half. For F32 data of 1024 channels split along dimension 0, half is
    // 512 and the offset 2048 bytes; along dimension 1 it is 512 whole rows.
    const size_t off = static_cast<size_t>(half) * h->nb[dim];
    int64_t ne[4] = {h->ne[0], h->ne[1], h->ne[2], h->ne[3]};
    ne[dim] = half;
    ggml_tensor *a = ggml_view_4d(ctx, h, ne[0], ne[1], ne[2], ne[3], h->nb[1], h->nb[2], h->nb[3], 0);
    ggml_tensor *g = ggml_view_4d(ctx, h, ne[0], ne[1], ne[2], ne[3], h->nb[1], h->nb[2], h->nb[3], off);
    // The views keep the strides of h, so a split along dimension 0 leaves gaps between rows.
    // ggml_cont packs both halves before they are used.
    return ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
}

// The last `keep` frames (dimension 1) of a two-dimensional view of x.
ggml_tensor *last_frames_2d(ggml_context *ctx, ggml_tensor *x, int64_t keep) {
    // keep must not exceed the frame count, or the unsigned offset would wrap; write_next_cache
    // picks its branch so that this holds. Being two-dimensional, the view covers the first batch
    // entry only.
    const int64_t t = x->ne[1];
    return ggml_view_2d(ctx, x, x->ne[0], keep, x->nb[1], static_cast<size_t>(t - keep) * x->nb[1]);
}

// Next streaming cache of L frames: the last L frames of concat(cache, fresh).
void write_next_cache(ggml_context *ctx, ggml_tensor *cache, ggml_tensor *fresh, ggml_tensor *dest,
                      ggml_cgraph *graph) {
    // With a cache of 70 frames, a chunk of 16 keeps the last 54 old frames and appends the 16 new
    // ones, while a chunk of 100 supplies all 70 itself. The cache length therefore stays
    // constant.
    const int64_t l = cache->ne[1], t = fresh->ne[1];
    ggml_tensor *fresh2 = ggml_view_2d(ctx, fresh, fresh->ne[0], t, fresh->nb[1], 0);
    ggml_tensor *next;
    if (t < l)
        next = ggml_concat(ctx, last_frames_2d(ctx, cache, l - t), fresh2, 1);
    else
        next = last_frames_2d(ctx, fresh2, l);
    // No other node uses this copy, so it has to be added to the graph explicitly or it would not
    // run.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, next, dest));
}

// The padding of the fused module when its conditions hold, else -1.
int fused_module_pad(ggml_tensor *x, const BlockView &view, const BlockParams &params, bool host) {
    // A negative padding on either side asks for the default, which is equal on both sides, so it
    // counts as symmetric.
    const bool symmetric =
        params.conv_pad_left < 0 || params.conv_pad_right < 0 || params.conv_pad_left == params.conv_pad_right;
    // The fused operation takes a scale, a shift and one padding. A time mask, a depthwise bias, a
    // layer norm or more than one batch entry therefore needs the separate steps.
    if (!params.policy.fused_dw_module || !host || params.conv_gate_rows < 1 || x->ne[2] != 1 || x->ne[3] != 1 ||
        !symmetric || params.conv_time_mask != nullptr || params.conv_norm_type == 1 || view.depthwise_b != nullptr ||
        view.bn_scale == nullptr || view.bn_shift == nullptr || view.depthwise_w->ne[0] != params.conv_kernel)
        return -1;
    // Half the kernel on each side: a kernel of 31 gives 15.
    return params.conv_pad_left < 0 || params.conv_pad_right < 0 ? (params.conv_kernel - 1) / 2 : params.conv_pad_left;
}

// The module's gate on channels-innermost frames, [d x expansion, T], or NULL; with `normalise` each
// block of x's frames through the module's layer norm first.
ggml_tensor *fused_gate(ggml_context *ctx, ggml_tensor *x, const BlockView &view, const BlockParams &params, bool host,
                        bool normalise) {
    // Working in blocks of rows is possible because the norm and the pointwise product treat each
    // frame on its own, with no neighbours involved.
    return ops::glu_rows(ctx, x, params.conv_gate_rows, host, [&](ggml_tensor *rows) {
        if (normalise) rows = ops::layer_norm(ctx, rows, view.norm_conv_w, view.norm_conv_b);
        return pointwise_product(ctx, rows, view.pointwise1_w, view.pointwise1_b);
    });
}

// The module's gate, depthwise convolution, folded batch norm and SiLU on channels-innermost frames
// ([d, T] through), or NULL when its conditions do not hold.
ggml_tensor *fused_conv_module(ggml_context *ctx, ggml_tensor *x, const BlockView &view, const BlockParams &params,
                               bool host) {
    const int pad = fused_module_pad(x, view, params, host);
    ggml_tensor *gated = pad >= 0 ? fused_gate(ctx, x, view, params, host, false) : nullptr;
    if (gated == nullptr) return nullptr;
    // Frames left after padding and convolution: 100 frames with padding 15 and kernel 31 give 100
    // + 30 - 31 + 1 = 100.
    const int64_t frames = gated->ne[1] + 2 * int64_t{pad} - params.conv_kernel + 1;
    ggml_tensor *y =
        ops::depthwise_scale_silu(ctx, gated, view.depthwise_w, view.bn_scale, view.bn_shift, pad, 0, frames, host);
    return y != nullptr ? pointwise_product(ctx, y, view.pointwise2_w, view.pointwise2_b) : nullptr;
}

} // namespace

// Norm, expansion, SiLU and projection, added to x at half weight because the block runs two such
// steps around attention and convolution. x itself is not modified, unlike in the row-wise
// variant.
ggml_tensor *macaron_ff_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                                 ggml_tensor *up_w, ggml_tensor *up_b, ggml_tensor *down_w, ggml_tensor *down_b) {
    ggml_tensor *h = ops::layer_norm(ctx, x, norm_w, norm_b);
    h = ggml_silu(ctx, ops::linear(ctx, h, up_w, up_b));
    h = ops::linear(ctx, h, down_w, down_b);
    return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

ggml_tensor *macaron_ff_residual_rows(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                                      ggml_tensor *up_w, ggml_tensor *up_b, ggml_tensor *down_w, ggml_tensor *down_b,
                                      int64_t rows) {
    const int64_t t = x->ne[1];
    // In-place accumulation needs packed F32 data, and the block views are two-dimensional. A
    // sequence that fits one block gains nothing from splitting, so it takes the plain form too.
    if (rows < 1 || t <= rows || x->ne[2] != 1 || x->ne[3] != 1 || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x))
        return macaron_ff_residual(ctx, x, norm_w, norm_b, up_w, up_b, down_w, down_b);
    ggml_tensor *h = ops::layer_norm(ctx, x, norm_w, norm_b);
    // The additions below write into the memory of x, so the caller must not need its old value
    // afterwards. The norm h is one node over the whole of x, and the first block depends on it,
    // so it is complete before x changes.
    ggml_tensor *y = x;
    for (int64_t r0 = 0; r0 < t; r0 += rows) {
        // The last block may be shorter: 250 frames with rows 100 give blocks of 100, 100 and 50.
        const int64_t n = std::min(rows, t - r0);
        ggml_tensor *block = ggml_view_2d(ctx, h, h->ne[0], n, h->nb[1], static_cast<size_t>(r0) * h->nb[1]);
        ggml_tensor *u = ggml_silu(ctx, ops::linear(ctx, block, up_w, up_b));
        ggml_tensor *half = ggml_scale(ctx, ops::linear(ctx, u, down_w, down_b), 0.5f);
        // Each accumulation takes the previous one as input, which ties all blocks into a single
        // chain ending in the returned tensor.
        y = ggml_acc_inplace(ctx, y, half, y->nb[1], y->nb[2], y->nb[3], static_cast<size_t>(r0) * y->nb[1]);
    }
    return y;
}

// A weight of exactly 1 adds no scale node, so two unit weights build a plain addition.
ggml_tensor *weighted_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *y, const ResidualWeights &w) {
    if (w.w0 != 1.0f) x = ggml_scale(ctx, x, w.w0);
    if (w.w1 != 1.0f) y = ggml_scale(ctx, y, w.w1);
    return ggml_add(ctx, x, y);
}

// The enabling variable wins when both are set; def applies only when neither is.
bool resolve_conv_direct(const char *on_var, const char *off_var, bool def) {
    if (env::flag(on_var)) return true;
    return env::flag(off_var) ? false : def;
}

bool detect_direct_pw(const char *backend_name) {
    if (env::flag("VELORA_CONV_DIRECT_PW")) return true;
    if (env::flag("VELORA_CONV_NO_DIRECT_PW")) return false;
    // The name is matched as a substring, so a device number after it does not matter. A null name
    // counts as a backend that takes the direct product.
    return backend_name == nullptr || std::strstr(backend_name, "Vulkan") == nullptr;
}

// Expects x already normalised as [d, T, B] and returns the module's output without the residual,
// which the caller adds.
ggml_tensor *conv_module(ggml_context *ctx, ggml_tensor *x, const BlockView &view, const BlockParams &params) {
    const int64_t d = x->ne[0], b = x->ne[2];
    // More than one batch entry forces the matrix path, because the convolution path reshapes x to
    // two dimensions. Weights stored as matrices force it too, as they lack the kernel dimension.
    const bool matrix =
        params.policy.direct_pw || b > 1 || is_2d_weight(view.pointwise1_w) || is_2d_weight(view.pointwise2_w);
    const bool host = ops::on_host(view.pointwise1_w);
    if (ggml_tensor *fused = matrix ? fused_conv_module(ctx, x, view, params, host) : nullptr) return fused;

    // Pointwise expansion and GLU, ending time-major [T, d, B].
    ggml_tensor *h;
    if (matrix) {
        // Three attempts in order: expansion and gate together in blocks of rows, then a gate that
        // also transposes the finished expansion, then separate gate and transpose nodes. The
        // first two may return NULL, and all of them end as [T, channels, B].
        ggml_tensor *gated = nullptr;
        if (params.conv_gate_rows > 0)
            gated = ops::glu_transposed_rows(ctx, x, params.conv_gate_rows, host, [&](ggml_tensor *rows) {
                return pointwise_product(ctx, rows, view.pointwise1_w, view.pointwise1_b);
            });
        if (gated != nullptr) {
            h = gated;
        } else {
            h = pointwise_product(ctx, x, view.pointwise1_w, view.pointwise1_b); // [2d, T, B]
            gated = ops::glu_transposed(ctx, h, host);
            h = gated != nullptr ? gated : ops::transposed_copy(ctx, glu(ctx, h, 0), host);
        }
    } else {
        ggml_tensor *xt = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, d, x->ne[1]))); // [T, d]
        h = ops::conv_1d_f32(ctx, view.pointwise1_w, xt, 1, 0, 1);                                   // [T, 2d, 1]
        // Reshaped to [1, channels], the bias is repeated along the time dimension.
        if (view.pointwise1_b != nullptr)
            h = ggml_add(ctx, h, ggml_reshape_2d(ctx, view.pointwise1_b, 1, ggml_nelements(view.pointwise1_b)));
        h = ggml_cont(ctx, glu(ctx, h, 1));
    }
    // Masking comes before the depthwise convolution; otherwise the kernel would spread masked
    // frames into their neighbours.
    if (params.conv_time_mask != nullptr) h = ggml_mul(ctx, h, params.conv_time_mask);

    // Padding of the depthwise convolution; unequal paddings are applied here (causal convolution).
    int pl = params.conv_pad_left, pr = params.conv_pad_right;
    // One negative side resets both, so a single explicit padding is not kept.
    if (pl < 0 || pr < 0) pl = pr = (params.conv_kernel - 1) / 2;
    int conv_pad = pl;
    // With left padding 8, right padding 0 and kernel 9, 16 frames become 24 here and the unpadded
    // convolution returns 24 - 9 + 1 = 16. conv_pad is 0 because the padding is already part of h.
    if (pl != pr) {
        conv_pad = 0;
        if (params.conv_cache_in != nullptr) {
            if (pl > 0) {
                // The stored frames stand where zeros would otherwise be padded, so a chunk
                // continues the previous one. The reshape to one batch entry limits this path to a
                // batch of 1.
                ggml_tensor *cache = ggml_reshape_3d(ctx, params.conv_cache_in, params.conv_cache_in->ne[0],
                                                     params.conv_cache_in->ne[1], 1);
                h = ggml_concat(ctx, cache, h, 0);
            }
            if (params.conv_cache_out != nullptr && params.cache_graph != nullptr && pl > 0) {
                // The tail is taken after the cache was put in front and before the right padding.
                // A chunk of 4 with pl 8 thus has 12 frames and saves frames 4 to 11, four old and
                // four new, and no padding zeros enter the cache.
                const int64_t t = h->ne[0];
                ggml_tensor *tail =
                    ggml_view_2d(ctx, h, pl, h->ne[1], h->nb[1], static_cast<size_t>(t - pl) * h->nb[0]);
                ggml_build_forward_expand(params.cache_graph, ggml_cpy(ctx, tail, params.conv_cache_out));
            }
        } else if (pl > 0) {
            h = ggml_pad_ext(ctx, h, pl, 0, 0, 0, 0, 0, 0, 0);
        }
        if (pr > 0) h = ggml_pad_ext(ctx, h, 0, pr, 0, 0, 0, 0, 0, 0);
    }

    // Depthwise convolution over time, over the gated channels (d, or more with an expansion).
    const int64_t channels = h->ne[1];
    ggml_tensor *y;
    if (params.policy.direct_dw_module) {
        // The direct operation is given an F32 kernel, so other types are cast first.
        ggml_tensor *k = view.depthwise_w->type == GGML_TYPE_F32 ? view.depthwise_w
                                                                 : ggml_cast(ctx, view.depthwise_w, GGML_TYPE_F32);
        k = ggml_reshape_4d(ctx, k, ggml_nelements(k) / channels, 1, 1, channels);
        // Time becomes the width of an image of height 1, with one kernel per channel in [K, 1, 1,
        // channels]. The padding conv_pad applies to the width only, and the result is folded back
        // to three dimensions afterwards.
        ggml_tensor *in4 = ggml_reshape_4d(ctx, h, h->ne[0], 1, channels, h->ne[2]);
        y = ggml_conv_2d_dw_direct(ctx, k, in4, 1, 1, conv_pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], channels, y->ne[3]);
    } else {
        y = ops::conv_1d_dw_f32(ctx, view.depthwise_w, h, 1, conv_pad, 1);
    }
    if (view.depthwise_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, view.depthwise_b, 1, channels));

    // Normalisation.
    if (params.conv_norm_type == 1) {
        // The layer norm works along the innermost dimension, which is time here, so the channels
        // are moved there and back.
        ggml_tensor *c = ops::transposed_copy(ctx, y, host); // [d, T, B]
        c = ops::layer_norm(ctx, c, view.conv_ln_w, view.conv_ln_b);
        y = ops::transposed_copy(ctx, c, host);
    } else {
        y = ops::fused_batch_norm(ctx, y, view.bn_scale, view.bn_shift);
    }
    y = ggml_silu(ctx, y);

    // Pointwise projection back to [d, T, B].
    if (matrix) {
        return pointwise_product(ctx, ops::transposed_copy(ctx, y, host), view.pointwise2_w, view.pointwise2_b);
    }
    ggml_tensor *z = ops::conv_1d_f32(ctx, view.pointwise2_w, y, 1, 0, 1); // [T, d, 1]
    if (view.pointwise2_b != nullptr)
        z = ggml_add(ctx, z, ggml_reshape_2d(ctx, view.pointwise2_b, 1, ggml_nelements(view.pointwise2_b)));
    // The permuted view is packed so that this path also returns contiguous [d, T, 1] data like
    // the matrix path.
    return ggml_cont(ctx, ggml_permute(ctx, z, 1, 0, 2, 3));
}

// Covers norm, module and residual in one: the result is x plus the module applied to the
// normalised x, written into the memory of x. On NULL the caller has to build the norm,
// conv_module and the addition itself.
ggml_tensor *conv_module_residual_rows(ggml_context *ctx, ggml_tensor *x, const BlockView &view,
                                       const BlockParams &params) {
    const bool host = ops::on_host(view.pointwise1_w);
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || ggml_n_dims(x) > 2 || view.norm_conv_w == nullptr)
        return nullptr;
    const int pad = fused_module_pad(x, view, params, host);
    // An even kernel fails here: 32 gives padding 15, and 2 x 15 + 1 is 31, so the output would be
    // a frame short of x.
    if (pad < 0 || 2 * pad + 1 != params.conv_kernel) return nullptr; // as many frames out as in
    // The gate is built for all frames before the loop, since the convolution of a block also
    // reads frames beyond its edges. It also means that x has been read completely before the
    // first addition changes it.
    ggml_tensor *gated = fused_gate(ctx, x, view, params, host, true);
    if (gated == nullptr) return nullptr;
    const int64_t t = x->ne[1], rows = params.conv_gate_rows;
    ggml_tensor *w2 = as_matrix(ctx, view.pointwise2_w);
    ggml_tensor *y = x;
    for (int64_t r0 = 0; r0 < t; r0 += rows) {
        const int64_t n = std::min(rows, t - r0);
        ggml_tensor *block =
            ops::depthwise_scale_silu(ctx, gated, view.depthwise_w, view.bn_scale, view.bn_shift, pad, r0, n, host);
        // Leaving halfway is harmless for x: the nodes made so far are not in a graph yet, so
        // nothing has been written.
        if (block == nullptr) return nullptr;
        ggml_tensor *added = ops::mul_mat_sgemm_add_rows(ctx, y, r0, w2, block, view.pointwise2_b, host);
        if (added == nullptr) { // a block too short for the sgemm operation
            ggml_tensor *a = pointwise_product(ctx, block, view.pointwise2_w, view.pointwise2_b);
            // The same addition with a separate product: the block's result goes into y from frame
            // r0 on.
            added = ggml_acc_inplace(ctx, y, a, y->nb[1], y->nb[2], y->nb[3], static_cast<size_t>(r0) * y->nb[1]);
        }
        y = added;
    }
    return y;
}

ggml_tensor *build_conformer_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb, const BlockView &view,
                                   const BlockParams &params, const BlockObserver *observer) {
    ggml_tensor *x1 = macaron_ff_residual(ctx, x, view.norm_ff1_w, view.norm_ff1_b, view.ff1_linear1_w,
                                          view.ff1_linear1_b, view.ff1_linear2_w, view.ff1_linear2_b);
    observe(observer, "after_ff1", x1);

    // The key/value caches take precedence when all three inputs are set. With ctx_cache_in alone
    // the cached frames are projected again each time, and without it no history is used.
    const bool kv_mode = params.ctx_cache_in != nullptr && params.k_cache_in != nullptr && params.v_cache_in != nullptr;
    const bool ctx_mode = params.ctx_cache_in != nullptr && !kv_mode;

    ggml_tensor *h = ops::layer_norm(ctx, x1, view.norm_attn_w, view.norm_attn_b);
    ggml_tensor *att;
    if (ctx_mode) {
        // The cache stores frames after the attention norm, so they are joined to h directly and
        // must not be normalised again.
        if (params.ctx_cache_out != nullptr && params.cache_graph != nullptr)
            write_next_cache(ctx, params.ctx_cache_in, h, params.ctx_cache_out, params.cache_graph);
        ggml_tensor *cache =
            ggml_reshape_3d(ctx, params.ctx_cache_in, params.ctx_cache_in->ne[0], params.ctx_cache_in->ne[1], 1);
        // History goes in front along time. With 70 cached and 16 new frames kv_in has 86, while
        // h, passed separately, keeps 16, the length that the residual addition to x1 needs.
        ggml_tensor *kv_in = ggml_concat(ctx, cache, h, 1);
        att = rel_pos_mhsa(ctx, kv_in, pos_emb, view, params, h, nullptr, nullptr);
    } else if (kv_mode) {
        // Only the new frames are projected; the history is already stored as keys and values,
        // which saves repeating that work for each chunk.
        ggml_tensor *k = ops::linear(ctx, h, view.linear_k_w, view.linear_k_b);
        ggml_tensor *v = ops::linear(ctx, h, view.linear_v_w, view.linear_v_b);
        ggml_tensor *kc =
            ggml_reshape_3d(ctx, params.k_cache_in, params.k_cache_in->ne[0], params.k_cache_in->ne[1], 1);
        ggml_tensor *vc =
            ggml_reshape_3d(ctx, params.v_cache_in, params.v_cache_in->ne[0], params.v_cache_in->ne[1], 1);
        ggml_tensor *k_full = ggml_concat(ctx, kc, k, 1);
        ggml_tensor *v_full = ggml_concat(ctx, vc, v, 1);
        if (params.k_cache_out != nullptr && params.v_cache_out != nullptr && params.cache_graph != nullptr) {
            // The new frames alone are passed, not k_full, because write_next_cache joins them to
            // the old cache itself.
            write_next_cache(ctx, params.k_cache_in, k, params.k_cache_out, params.cache_graph);
            write_next_cache(ctx, params.v_cache_in, v, params.v_cache_out, params.cache_graph);
        }
        att = rel_pos_mhsa(ctx, h, pos_emb, view, params, nullptr, k_full, v_full);
    } else {
        att = rel_pos_mhsa(ctx, h, pos_emb, view, params, nullptr, nullptr, nullptr);
    }
    // A geometry error of the attention: the caller fails the run instead of ggml aborting on NULL.
    if (att == nullptr) return nullptr;

    ggml_tensor *x2 = ggml_add(ctx, x1, att);
    observe(observer, "after_attn", x2);

    // The residual is x2 before the norm; the normalised copy goes into the module only.
    ggml_tensor *x3 =
        ggml_add(ctx, x2, conv_module(ctx, ops::layer_norm(ctx, x2, view.norm_conv_w, view.norm_conv_b), view, params));
    observe(observer, "after_conv", x3);

    ggml_tensor *x4 = macaron_ff_residual(ctx, x3, view.norm_ff2_w, view.norm_ff2_b, view.ff2_linear1_w,
                                          view.ff2_linear1_b, view.ff2_linear2_w, view.ff2_linear2_b);
    observe(observer, "after_ff2", x4);

    // This last norm has no residual around it, so the layer's output is normalised as a whole.
    ggml_tensor *out = ops::layer_norm(ctx, x4, view.norm_out_w, view.norm_out_b);
    observe(observer, "out", out);
    return out;
}

} // namespace conformer
} // namespace velora
