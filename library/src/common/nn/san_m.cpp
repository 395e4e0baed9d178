/*
 * Adds the nodes of SAN-M encoder blocks to a ggml graph; apart from the positional table, which
 * is filled at once, values are computed only when the graph runs. In a block the normalised input
 * goes through one joint projection that is cut into q, k and v. The values feed both the
 * attention and the convolution branch, whose results are summed before the feed-forward part. The
 * two block variants differ only in whether the input is added back after attention.
 */
#include "common/nn/san_m.h"

#include <cmath>
#include <cstdio>

#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/norm_op.h"

namespace velora {
namespace sanm {

ggml_tensor *sv_layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    return ops::layer_norm_affine(ctx, x, w, b, 1e-12f, ops::on_host(w));
}

ggml_tensor *fsmn_branch(ggml_context *ctx, ggml_tensor *v, ggml_tensor *kernel, int kernel_size, ggml_tensor *mask) {
    const int64_t d = v->ne[0], t = v->ne[1], b = v->ne[2];
    ggml_tensor *m = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
    m = ggml_cont(ctx, ggml_permute(ctx, m, 1, 0, 2, 3)); // [T, d, B]
    // Keeps the length only for odd kernels: size 11 pads 5 on each side and returns T frames,
    // while size 4 pads 1 and returns T - 1, which the reshape to t below rejects.
    const int pad = (kernel_size - 1) / 2;
    // Read in place, not through im2col (kernel_size copies of every frame).
    ggml_tensor *k4 = ggml_reshape_4d(ctx, kernel, kernel_size, 1, 1, d);
    // Time is laid out as the width with a height of 1, and the channels as dimension 2, so each
    // channel meets its own kernel.
    ggml_tensor *y = ops::conv_2d_dw_direct_f32(ctx, k4, ggml_reshape_4d(ctx, m, t, 1, d, b), 1, 1, pad, 0, 1, 1);
    y = ggml_reshape_3d(ctx, y, t, d, b);
    y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3)); // [d, T, B]
    // Adds v as it came in, not m, so frames zeroed by the mask still carry their own values into
    // the result.
    return ggml_add(ctx, y, v);
}

ggml_tensor *sanm_attention(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &view,
                            const SanmBlockParams &params) {
    // n_heads must be set, as its default of 0 would divide by zero, and must divide d_model, or
    // the reshape into heads fails.
    const int64_t d = params.d_model, n_heads = params.n_heads, dh = d / n_heads;
    const int64_t t = x->ne[1], b = x->ne[2];
    const char *name = params.name;
    ggml_tensor *qkv = ggml_format_name(ops::linear(ctx, x, view.qkv_w, view.qkv_b), "%s.qkv", name); // [3d, T, B]
    // Part i starts i * d elements into each row: with d = 512 in F32, k begins at byte 2048. The
    // view keeps the stride of the 3d-wide rows, so the copy is needed to make it contiguous for
    // the later reshapes.
    auto slice = [&](int64_t i) {
        return ggml_cont(ctx, ggml_view_3d(ctx, qkv, d, t, b, qkv->nb[1], qkv->nb[2],
                                           static_cast<size_t>(i * d) * ggml_element_size(qkv)));
    };
    ggml_tensor *q = slice(0), *k = slice(1), *v = slice(2);
    ggml_tensor *memory = fsmn_branch(ctx, v, view.fsmn_w, params.fsmn_kernel, params.conv_pad_mask);
    ggml_format_name(memory, "%s.fsmn", name);

    auto heads = [&](ggml_tensor *u, const char *what) {
        // Goes from [d, T, B] through [dh, H, T, B] to [dh, T, H, B], which puts the frames of one
        // head next to each other.
        ggml_tensor *h = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, u, dh, n_heads, t, b), 0, 2, 1, 3));
        return ggml_format_name(h, "%s.%s_heads", name, what);
    };
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s.attn", name);
    // Padded batches take the softmax form, their mask a score term.
    const bool flash = params.flash && params.attn_pad_mask == nullptr;
    ops::AttentionParams p = ops::attention_params(dh, nullptr, flash, ops::on_host(view.qkv_w), prefix);
    p.score_bias = params.attn_pad_mask;
    ggml_tensor *att = ops::attention(ctx, heads(q, "q"), heads(k, "k"), heads(v, "v"), p); // [dh, H, T, B]
    // Heads already lie side by side within a frame, so dh and H merge back into d without a
    // permute.
    att = ggml_reshape_3d(ctx, att, d, t, b);
    att = ggml_format_name(ops::linear(ctx, att, view.out_w, view.out_b), "%s.attn_proj", name);
    return ggml_add(ctx, att, memory);
}

ggml_tensor *sanm_ffn(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &view) {
    ggml_tensor *h = ggml_relu(ctx, ops::linear(ctx, x, view.fc1_w, view.fc1_b));
    return ops::linear(ctx, h, view.fc2_w, view.fc2_b);
}

ggml_tensor *sanm_block_residual(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &view,
                                 const SanmBlockParams &params) {
    ggml_tensor *y =
        ggml_add(ctx, x, sanm_attention(ctx, sv_layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b), view, params));
    // The second norm reads y, the sum after attention, and the unnormalised y is what gets added
    // back.
    return ggml_add(ctx, y, sanm_ffn(ctx, sv_layer_norm(ctx, y, view.norm_ffn_w, view.norm_ffn_b), view));
}

ggml_tensor *sanm_block_projection(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &view,
                                   const SanmBlockParams &params) {
    ggml_tensor *a = sanm_attention(ctx, sv_layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b), view, params);
    return ggml_add(ctx, a, sanm_ffn(ctx, sv_layer_norm(ctx, a, view.norm_ffn_w, view.norm_ffn_b), view));
}

void build_sinusoidal_pe(std::vector<float> &out, int dim, int n_positions) {
    // Sizes are widened before multiplying so that a large table does not overflow int. A
    // non-positive size gives an empty table.
    out.assign(dim > 0 && n_positions > 0 ? static_cast<size_t>(dim) * static_cast<size_t>(n_positions) : 0, 0.0f);
    // A dim of 2 or 3 would make half - 1 zero in the division below; such tables stay all zeros.
    if (dim < 4 || n_positions < 1) return;
    const int half = dim / 2;
    // The rates fall geometrically from 1 to about 0.0001: dim = 8 gives half = 4 and rates of
    // about 1, 0.046, 0.0022 and 0.0001.
    const double step = -9.210340371976184 / static_cast<double>(half - 1);
    std::vector<double> inv(static_cast<size_t>(half));
    for (int i = 0; i < half; ++i)
        inv[static_cast<size_t>(i)] = std::exp(static_cast<double>(i) * step);
    for (int r = 0; r < n_positions; ++r) {
        float *row = out.data() + static_cast<size_t>(r) * static_cast<size_t>(dim);
        const double p = static_cast<double>(r + 1);
        // Sines fill the first half of the row and cosines the second. An odd dim leaves its last
        // column at zero: dim = 5 writes columns 0 to 3.
        for (int i = 0; i < half; ++i) {
            row[i] = static_cast<float>(std::sin(p * inv[static_cast<size_t>(i)]));
            row[half + i] = static_cast<float>(std::cos(p * inv[static_cast<size_t>(i)]));
        }
    }
}

} // namespace sanm
} // namespace velora
