// Relative-position multi-head self-attention of the conformer block: full, limited-context,
// explicit-mask and windowed forms, with or without flash attention.
#include <cmath>
#include <cstdio>

#include "common/nn/attention.h"
#include "common/nn/conformer.h"
#include "common/nn/gelu.h"
#include "common/nn/sgemm_op.h"

namespace velora {
namespace conformer {
namespace {

// Query i, key j read column T_q - 1 - i + j of bd [P, T_q, H, B].
ggml_tensor *shift_view(ggml_context *ctx, ggml_tensor *bd, int64_t t_kv, int64_t t_q) {
    // Row i of the view starts at element T_q - 1 + i (P - 1) of the table, which is row i, column
    // T_q - 1 - i, so the relative shift needs no copy. With T_q = T_kv = 3 and P = 5, query 0
    // reads columns 2..4, query 1 columns 1..3 and query 2 columns 0..2. P must be at least T_q +
    // T_kv - 1, or rows run into their neighbours.
    const size_t es = ggml_element_size(bd);
    // The row stride is one element short of a packed row, so the result is not contiguous.
    return ggml_view_4d(ctx, bd, t_kv, t_q, bd->ne[2], bd->ne[3], bd->nb[1] - es, bd->nb[2], bd->nb[3],
                        static_cast<size_t>(t_q - 1) * es);
}

// Limits the positional table [L + R + 1, T_q, H, B] to the attention context: -inf beyond it.
ggml_tensor *limit_context(ggml_context *ctx, ggml_tensor *bd, int64_t t_q, int left, int right) {
    // shift_view expects offset zero at column T_q - 1, while the limited table has it at column
    // L. The left side grows or shrinks by the difference: T_q = 5 and L = 2 prepend 2 columns,
    // T_q = 2 and L = 4 drop the first 3.
    const int64_t n = t_q - 1 - left;
    if (n > 0) {
        bd = ggml_concat(ctx, ops::filled(ctx, n, bd->ne[1], bd->ne[2], bd->ne[3], -INFINITY), bd, 0);
    } else if (n < 0) {
        bd = ggml_cont(ctx, ggml_view_4d(ctx, bd, bd->ne[0] + n, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2],
                                         bd->nb[3], static_cast<size_t>(-n) * ggml_element_size(bd)));
    }
    // The right side is matched in the same way, so the width ends at 2 T_q - 1: with T_q = 5, L =
    // 2, R = 1 it is 2 + 4 + 3 = 9.
    const int64_t m = t_q - 1 - right;
    if (m > 0) {
        bd = ggml_concat(ctx, bd, ops::filled(ctx, m, bd->ne[1], bd->ne[2], bd->ne[3], -INFINITY), 0);
    } else if (m < 0) {
        bd = ggml_cont(ctx, ggml_view_4d(ctx, bd, bd->ne[0] + m, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2],
                                         bd->nb[3], 0));
    }
    return bd;
}

ggml_type resolve_kv_type(const BlockParams &params, const BlockView &view) {
    // Automatic choice: F16 once the key weights are stored in anything but F32.
    if (params.kv_type == GGML_TYPE_COUNT)
        return (view.linear_k_w != nullptr && view.linear_k_w->type != GGML_TYPE_F32) ? GGML_TYPE_F16 : GGML_TYPE_F32;
    return static_cast<ggml_type>(params.kv_type);
}

// The attention of the block through ops::attention: the softmax form takes `bias` as a score term
// before the scale; the fused kernels take it as their mask, already scaled (F16).
ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q_u, ggml_tensor *k, ggml_tensor *v, ggml_tensor *bias, float scale,
                    bool flash, bool host, ggml_type kv_type, const char *prefix, const char *what) {
    // A longer prefix is cut to fit the 63 characters.
    char name[64];
    std::snprintf(name, sizeof name, "%s.%s", prefix, what);
    ops::AttentionParams p;
    p.scale = scale;
    p.flash = flash;
    p.host = host;
    p.name = name;
    // kv_type matters to the fused kernels only; the softmax form ignores it.
    if (flash) {
        p.mask = bias;
        p.flash_kv_type = kv_type;
    } else {
        p.score_bias = bias;
    }
    return ops::attention(ctx, q_u, k, v, p); // [dh, H, T_q, B]
}

ggml_tensor *windowed_attention(ggml_context *ctx, ggml_tensor *q4, ggml_tensor *k_lin, ggml_tensor *v_lin,
                                ggml_tensor *ppos, const BlockView &view, const BlockParams &params, bool rect,
                                int64_t t, int64_t p_len) {
    const int64_t dh = q4->ne[0], n_heads = q4->ne[1], b = q4->ne[3];
    const int64_t c = params.window_chunk, w = params.window_len;
    // The last chunk is filled up with zero frames: T = 10 and C = 4 give N = 3 and pad = 2. The
    // caller enters only with C > 0, so the division holds.
    const int64_t n = (t + c - 1) / c, pad = n * c - t;
    const ggml_tensor *mask = params.chunked_mask;
    // Each chunk is a small rectangular attention of C queries on W keys, so shift_view needs C +
    // W - 1 positions: C = 4 and W = 12 take 15. The mask must have one entry per chunk of each
    // sequence.
    if (w < 1 || rect || n < 1 || params.window_pad < 0 || p_len != c - 1 + w || mask == nullptr || mask->ne[0] != w ||
        mask->ne[1] != c || mask->ne[3] != b * n) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld N=%lld "
                     "pos=%lld)\n",
                     static_cast<long long>(t), static_cast<long long>(b), static_cast<long long>(c),
                     static_cast<long long>(w), static_cast<long long>(n), static_cast<long long>(p_len));
        return nullptr;
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const int64_t t_pad = n * c;

    // Queries: every chunk of C frames becomes its own batch entry, [dh, C, H, B x N].
    auto chunk_queries = [&](ggml_tensor *bias) {
        // The bias is added before padding, so the filler query frames are entirely zero; their
        // outputs are cut off at the end.
        ggml_tensor *q = ggml_add(ctx, q4, bias);
        if (pad > 0) q = ggml_pad_ext(ctx, q, 0, 0, 0, 0, 0, pad, 0, 0);
        // Chunks of one sequence stay adjacent in the last dimension (index n + N x sequence). The
        // key windows must come out in the same order, or queries would meet another chunk's keys.
        q = ggml_reshape_4d(ctx, q, dh, n_heads, c, b * n);
        return ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
    };
    ggml_tensor *q_u = chunk_queries(view.pos_bias_u);
    ggml_tensor *q_v = chunk_queries(view.pos_bias_v);

    ggml_type ftype = GGML_TYPE_F32;
    if (params.flash_attn) {
        const ggml_type r = resolve_kv_type(params, view);
        // The windows are cut directly in the K/V type; ggml_im2col writes F16 or F32, so any
        // other choice falls back to F32.
        ftype = (r == GGML_TYPE_F16) ? GGML_TYPE_F16 : GGML_TYPE_F32;
    }

    // Key and value windows of W frames every C frames, [dh, W, H, B x N].
    auto windows = [&](ggml_tensor *lin) -> ggml_tensor * {
        // Padding follows the projection, so filler keys and values are zero. They still receive
        // attention weight unless chunked_mask excludes them.
        ggml_tensor *x = ggml_reshape_4d(ctx, lin, dh, n_heads, t, b);
        if (pad > 0) x = ggml_pad_ext(ctx, x, 0, 0, 0, 0, 0, pad, 0, 0);
        x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3)); // [T_pad, dh, H, B]
        x = ggml_reshape_3d(ctx, x, t_pad, dh, n_heads * b);
        // Checked before cutting: a window longer than the padded sequence would give ggml a
        // non-positive output length.
        const int64_t span = t_pad + 2 * int64_t{params.window_pad} - w;
        // Window i starts at frame i C - window_pad. With T_pad = 12, W = 12, C = 4 and window_pad
        // = 4, span is 8 and 8 / 4 + 1 = 3 windows result, one per chunk; chunk 1 (frames 4..7)
        // sees frames 0..11.
        if (span < 0 || span / c + 1 < n) {
            std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
            return nullptr;
        }
        // Only the sizes of this tensor count: they give im2col the kernel width and the channel
        // count.
        ggml_tensor *shape = ggml_new_tensor_2d(ctx, ftype, w, dh);
        ggml_tensor *im = ggml_im2col(ctx, shape, x, static_cast<int>(c), 0, params.window_pad, 0, 1, 0, false, ftype);
        // im: [W x dh (W fastest), windows, H x B]
        if (im->ne[1] > n) im = ggml_cont(ctx, ggml_view_3d(ctx, im, im->ne[0], n, im->ne[2], im->nb[1], im->nb[2], 0));
        ggml_tensor *r;
        if (b == 1) {
            r = ggml_reshape_4d(ctx, im, w, dh, n, n_heads);
            r = ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 3, 2)); // [dh, W, H, N]
        } else {
            // W, dh, N, H and B would need five dimensions, so W x dh stays merged while heads and
            // chunks change places, and is split only afterwards.
            r = ggml_reshape_4d(ctx, im, w * dh, n, n_heads, b);
            r = ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3)); // [W x dh, H, N, B]
            r = ggml_reshape_4d(ctx, r, w, dh, n_heads, n * b);
            r = ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3)); // [dh, W, H, N x B]
        }
        return r;
    };
    ggml_tensor *k_win = windows(k_lin);
    if (k_win == nullptr) return nullptr;
    ggml_tensor *v_win = windows(v_lin);
    if (v_win == nullptr) return nullptr;

    ggml_tensor *bd = shift_view(ctx, ops::mul_mat_sgemm(ctx, ppos, q_v, ops::on_host(view.linear_q_w)), w, c);
    // bd: [W, C, H, B x N]
    ggml_tensor *m;
    if (!params.flash_attn) {
        m = ggml_add(ctx, bd, params.chunked_mask);
    } else {
        // The fused kernel adds its mask to scores that are already scaled, so position scores and
        // mask are scaled together here; -inf stays -inf.
        m = ggml_add(ctx, ggml_cont(ctx, bd), params.chunked_mask);
        m = ggml_cast(ctx, ggml_scale(ctx, m, scale), GGML_TYPE_F16);
    }
    // The windows already have their final type, hence F32, which asks for no further cast.
    ggml_tensor *out = attend(ctx, q_u, k_win, v_win, m, scale, params.flash_attn, ops::on_host(view.linear_q_w),
                              GGML_TYPE_F32, params.name, "window_attn"); // [dh, H, C, B x N]
    // Adjacent chunks of a sequence join again into T_pad consecutive frames, after which the
    // filler frames are dropped.
    out = ggml_reshape_3d(ctx, out, dh * n_heads, t_pad, b);
    if (pad > 0) out = ggml_cont(ctx, ggml_view_3d(ctx, out, out->ne[0], t, b, out->nb[1], out->nb[2], 0));
    return out;
}

} // namespace

ggml_tensor *rel_pos_mhsa(ggml_context *ctx, ggml_tensor *kv_in, ggml_tensor *pos_emb, const BlockView &view,
                          const BlockParams &params, ggml_tensor *q_in, ggml_tensor *k_full, ggml_tensor *v_full) {
    // d_model must be a multiple of n_heads, since the reshapes below split it into n_heads parts
    // of dh.
    const int64_t d = params.d_model, n_heads = params.n_heads, dh = d / n_heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // One of the two alone is ignored, and both are projected from kv_in.
    const bool have_kv = k_full != nullptr && v_full != nullptr;
    const bool distinct_q = q_in != nullptr && q_in != kv_in;
    ggml_tensor *queries = distinct_q ? q_in : kv_in;
    const int64_t t_kv = have_kv ? k_full->ne[1] : kv_in->ne[1];
    const int64_t t_q = queries->ne[1];
    const bool rect = have_kv || distinct_q;
    const int64_t p_len = params.pos_proj != nullptr ? params.pos_proj->ne[1] : pos_emb->ne[1];
    // Only the rectangular form is checked here: 4 queries on 20 keys need 23 positions. A square
    // call may bring a shorter table of L + R + 1 positions, and the windowed form checks its own
    // length.
    if (rect && p_len != t_q + t_kv - 1) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     static_cast<long long>(p_len), static_cast<long long>(t_q + t_kv - 1));
        return nullptr;
    }
    // kv_in is read for the batch size even when k_full and v_full replace its projections.
    const int64_t b = kv_in->ne[2];
    // Both limits must be set; a single -1 leaves both sides unlimited.
    const bool limited = params.att_mask_mode != 1 && params.att_context_left >= 0 && params.att_context_right >= 0;

    ggml_tensor *q = ops::linear(ctx, queries, view.linear_q_w, view.linear_q_b);
    ggml_tensor *k = have_kv ? k_full : ops::linear(ctx, kv_in, view.linear_k_w, view.linear_k_b);
    ggml_tensor *v = have_kv ? v_full : ops::linear(ctx, kv_in, view.linear_v_w, view.linear_v_b);
    ggml_tensor *ppos = params.pos_proj;
    if (ppos == nullptr) {
        ppos = ops::mul_mat_acc32(ctx, view.linear_pos_w, pos_emb);
        ppos = ggml_reshape_4d(ctx, ppos, dh, n_heads, p_len, 1);
        ppos = ggml_cont(ctx, ggml_permute(ctx, ppos, 0, 2, 1, 3)); // [dh, P, H, 1]
    }

    ggml_tensor *q4 = ggml_reshape_4d(ctx, q, dh, n_heads, t_q, b);
    ggml_tensor *out;
    // The windowed form reads neither pad_mask nor the context limits, so padding has to be
    // expressed in chunked_mask.
    if (params.window_chunk > 0) {
        out = windowed_attention(ctx, q4, k, v, ppos, view, params, rect, kv_in->ne[1], p_len);
        if (out == nullptr) return nullptr;
    } else {
        // Rectangular attention takes the softmax form even when flash attention is requested.
        const bool flash = params.flash_attn && !rect;
        const bool host = ops::on_host(view.linear_q_w);
        // The score is (q + u) · k + (q + v) · p: q_u goes to the attention with the keys, q_v
        // only forms the position term.
        ggml_tensor *q_u = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q4, view.pos_bias_u), 0, 2, 1, 3));
        ggml_tensor *q_v = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q4, view.pos_bias_v), 0, 2, 1, 3));
        ggml_tensor *k4 = ggml_permute(ctx, ggml_reshape_4d(ctx, k, dh, n_heads, t_kv, b), 0, 2, 1, 3);
        ggml_tensor *v4 = ggml_permute(ctx, ggml_reshape_4d(ctx, v, dh, n_heads, t_kv, b), 0, 2, 1, 3);

        ggml_tensor *bd;
        // A padding mask shared by the heads is added per head as well.
        const bool head_mask = params.pad_mask == nullptr || params.pad_mask->ne[2] == 1;
        // Context limits, an explicit mask or a per-head padding mask need the table of all heads
        // at once and take the general path.
        const bool fast_flash = flash && params.att_mask_mode != 1 && head_mask && !limited;
        if (fast_flash) {
            // Per head, so that only one head's [P, T_q] product is alive at a time.
            bd = nullptr;
            for (int64_t h = 0; h < n_heads; ++h) {
                ggml_tensor *ph = ggml_view_4d(ctx, ppos, dh, p_len, 1, 1, ppos->nb[1], ppos->nb[2], ppos->nb[3],
                                               static_cast<size_t>(h) * ppos->nb[2]);
                ggml_tensor *qh = ggml_view_4d(ctx, q_v, dh, t_q, 1, b, q_v->nb[1], q_v->nb[2], q_v->nb[3],
                                               static_cast<size_t>(h) * q_v->nb[2]);
                // The copy keeps just the T_kv columns in use and detaches them from the wider
                // product, whose memory can then be reused for the next head.
                ggml_tensor *s = ggml_cont(ctx, shift_view(ctx, ops::mul_mat_sgemm(ctx, ph, qh, host), t_kv, t_q));
                if (params.pad_mask != nullptr) {
                    s = ggml_scale(ctx, ggml_add(ctx, s, params.pad_mask), scale);
                    // The floor lies within F16 range, so masked scores stay finite: a query whose
                    // keys are all masked would otherwise give a softmax over nothing but -inf,
                    // which is NaN.
                    s = ggml_clamp(ctx, s, -30000.0f, INFINITY);
                } else {
                    s = ggml_scale(ctx, s, scale);
                }
                s = ggml_cast(ctx, s, GGML_TYPE_F16);
                // Heads are joined in order along dimension 2, giving the [T_kv, T_q, H, B] layout
                // of the general path.
                bd = bd == nullptr ? s : ggml_concat(ctx, bd, s, 2);
            }
        } else {
            bd = ops::mul_mat_sgemm(ctx, ppos, q_v, host); // [P, T_q, H, B]
            // Limits come before the shift, where the context is a plain range of columns;
            // afterwards it would be a diagonal band.
            if (limited) bd = limit_context(ctx, bd, t_q, params.att_context_left, params.att_context_right);
            bd = shift_view(ctx, bd, t_kv, t_q);
            // ggml_scale below does not accept the skewed strides, which would reach it directly
            // when no mask is added.
            if (flash) bd = ggml_cont(ctx, bd);
            if (params.att_mask_mode == 1 && params.chunked_mask != nullptr)
                bd = ggml_add(ctx, bd, params.chunked_mask);
            if (params.pad_mask != nullptr) bd = ggml_add(ctx, bd, params.pad_mask);
        }

        if (flash && !fast_flash) {
            // Scaling waits until the masks are added, as in the softmax form, where the scale
            // also covers the whole bias.
            bd = ggml_scale(ctx, bd, scale);
            if (params.pad_mask != nullptr) bd = ggml_clamp(ctx, bd, -30000.0f, INFINITY);
            bd = ggml_cast(ctx, bd, GGML_TYPE_F16);
        }
        out = attend(ctx, q_u, k4, v4, bd, scale, flash, host, resolve_kv_type(params, view), params.name, "attn");
        out = ggml_reshape_3d(ctx, out, d, t_q, b);
    }
    return ops::linear(ctx, out, view.linear_out_w, view.linear_out_b);
}

} // namespace conformer
} // namespace velora
