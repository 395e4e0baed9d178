// The moonshine encoder: three convolutions with a GroupNorm over raw audio, then pre-norm blocks
// with partially rotated self-attention and a GELU feed-forward.
#include <cstdio>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/layers.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/sgemm_op.h"
#include "common/nn/tanh_op.h"
#include "common/nn/transpose_op.h"
#include "common/nn/whole_norm_op.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace moonshine {
namespace {

constexpr size_t k_encoder_graph_nodes = 8192;

// (C, L) -> (L, C), contiguous.
ggml_tensor *transposed(ggml_context *ctx, ggml_tensor *x, bool host) { return ops::transposed_copy(ctx, x, host); }

// Convolution without padding of channels-innermost rows x (C_in, T) with a kernel [K, C_in, C_out]:
// (C_out, T_out) as one product, its rows K consecutive time steps of x (overlapping views, one every
// `stride` steps) against the kernel's columns in (tap, channel) order. NULL where the sgemm
// operation does not take it.
ggml_tensor *conv_overlapping_rows(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int stride, bool host) {
    const int64_t taps = kernel->ne[0], c_in = kernel->ne[1], c_out = kernel->ne[2], T = x->ne[1];
    if (!host || (kernel->type != GGML_TYPE_F16 && kernel->type != GGML_TYPE_F32)) return nullptr;
    if (x->ne[0] != c_in || !ggml_is_contiguous(x) || T < taps) return nullptr;
    const int64_t n_out = (T - taps) / stride + 1;
    ggml_tensor *columns = ggml_cont(ctx, ggml_permute(ctx, kernel, 1, 0, 2, 3)); // [C_in, K, C_out]
    columns = ggml_reshape_2d(ctx, columns, c_in * taps, c_out);
    ggml_tensor *windows = ggml_view_2d(ctx, x, c_in * taps, n_out, x->nb[1] * stride, 0);
    if (!ops::sgemm_fits(columns, windows)) return nullptr;
    return ops::mul_mat_sgemm(ctx, columns, windows, host);
}

// Convolution of channels-first rows (C_in, L) with bias and exact GELU -> (C_out, L_out): on the
// host one product over overlapping rows, elsewhere through im2col over (L, C_in), transposed in and
// out.
ggml_tensor *conv_gelu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias, int stride) {
    const bool host = ops::on_host(kernel);
    ggml_tensor *rows = conv_overlapping_rows(ctx, kernel, x, stride, host);
    if (rows != nullptr) return ops::bias_gelu_erf(ctx, rows, bias, 0, host);
    ggml_tensor *t = transposed(ctx, x, host);
    ggml_tensor *y = ops::conv_1d_f32(ctx, kernel, ggml_reshape_3d(ctx, t, t->ne[0], t->ne[1], 1), stride, 0, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    return transposed(ctx, ops::bias_gelu_erf(ctx, y, bias, 1, host), host);
}

// The first convolution (one input channel, a long kernel) of audio (L, 1, 1) -> (C0, L0), channels
// first: its windows gathered in F32 and multiplied on the sgemm operation, so that neither the
// audio is rounded to F16 nor the result transposed. NULL where the sgemm operation does not take it.
ggml_tensor *first_conv_channels_first(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *audio, int stride,
                                       bool host) {
    if (!host || kernel->ne[1] != 1 || !ggml_is_contiguous(kernel)) return nullptr;
    ggml_tensor *im = ggml_im2col(ctx, kernel, audio, stride, 0, 0, 0, 1, 0, false, GGML_TYPE_F32); // (K, L0, 1)
    ggml_tensor *windows = ggml_reshape_2d(ctx, im, im->ne[0], im->ne[1]);
    ggml_tensor *taps = ggml_reshape_2d(ctx, kernel, kernel->ne[0], kernel->ne[2]);
    if (!ops::sgemm_fits(taps, windows)) return nullptr;
    return ops::mul_mat_sgemm(ctx, taps, windows, host);
}

} // namespace

bool stem_takes(const MoonshineHParams &hp, int n_samples) {
    if (encoder_frames(hp, n_samples) > 0) return true;
    log_msg(VELORA_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
    return false;
}

MoonshineEncoderGraph build_encoder_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                          int n_samples, bool flash) {
    MoonshineEncoderGraph g;
    if (ctx == nullptr || n_samples <= 0) {
        log_msg(VELORA_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx),
                n_samples);
        return g;
    }
    if (!stem_takes(hp, n_samples)) return g;
    const int32_t T_enc = encoder_frames(hp, n_samples);
    if (w.conv0_w == nullptr || w.enc_blocks.size() != static_cast<size_t>(hp.enc_n_layers)) {
        log_msg(VELORA_LOG_ERROR, "moonshine encoder: weights are not bound");
        return g;
    }
    const int H = hp.enc_n_heads;
    const HeadGeometry geo = head_geometry(hp.enc_d_model, H, hp.pad_head_dim_to_multiple_of, hp.partial_rotary_factor);

    g.audio_in = detail::input(ctx, GGML_TYPE_F32, n_samples, 1, 1, 1, "enc.audio.in");
    g.pos_ids = detail::input(ctx, GGML_TYPE_I32, T_enc, 1, 1, 1, "enc.pos_ids");

    // Stem: tanh(conv0), GroupNorm over all channels and frames, two GELU convolutions.
    ggml_tensor *a = ggml_reshape_3d(ctx, g.audio_in, n_samples, 1, 1);
    const bool host = ops::on_host(w.conv0_w);
    ggml_tensor *x = first_conv_channels_first(ctx, w.conv0_w, a, hp.stem_strides[0], host); // (C0, L0)
    if (x != nullptr) {
        x = ops::tanh_f32(ctx, x, host);
    } else {
        x = ops::conv_1d_f32(ctx, w.conv0_w, a, hp.stem_strides[0], 0, 1); // (L0, C0, 1)
        x = ops::tanh_f32(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), host);
        x = transposed(ctx, x, host); // (C0, L0)
    }
    ggml_set_name(x, "enc.conv1.out");
    x = ops::whole_norm_affine(ctx, x, w.groupnorm_w, w.groupnorm_b, hp.groupnorm_eps, host); // one group
    ggml_set_name(x, "enc.groupnorm.out");
    x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, hp.stem_strides[1]); // (C1, L1)
    ggml_set_name(x, "enc.conv2.out");
    x = conv_gelu(ctx, x, w.conv2_w, w.conv2_b, hp.stem_strides[2]); // (D, T_enc)
    ggml_set_name(x, "enc.conv3.out");

    for (int i = 0; i < hp.enc_n_layers; ++i) {
        const MoonshineEncBlock &b = w.enc_blocks[static_cast<size_t>(i)];
        ggml_tensor *h = detail::norm(ctx, x, b.attn_norm_w);
        ggml_tensor *q = detail::project_heads(ctx, h, b.q_w, g.pos_ids, geo, H, hp.rope_theta);
        ggml_tensor *k = detail::project_heads(ctx, h, b.k_w, g.pos_ids, geo, H, hp.rope_theta);
        ggml_tensor *v = detail::project_heads(ctx, h, b.v_w, nullptr, geo, H, hp.rope_theta);
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "enc.%d.attn", i);
        const detail::AttendOpts o{flash, ops::on_host(b.q_w), true, prefix};
        ggml_tensor *att = detail::attend(ctx, detail::by_head(ctx, q), detail::by_head(ctx, k),
                                          detail::by_head(ctx, v), nullptr, geo, o);
        x = ggml_add(ctx, x, detail::product(ctx, b.out_w, att));
        x = moonshine_decoder::ffn_gelu_added(ctx, x, detail::norm(ctx, x, b.ffn_norm_w), b);
        ggml_format_name(x, "enc.block.%d.out", i);
        g.block_outputs.push_back(x);
    }
    x = detail::norm(ctx, x, w.enc_final_norm_w);
    ggml_set_name(x, "enc.final");
    ggml_set_output(x);

    ggml_cgraph *gf = graph_exec::new_graph_over(ctx, k_encoder_graph_nodes, x, "moonshine encoder");
    if (gf == nullptr) return MoonshineEncoderGraph{};
    g.output = x;
    g.T_enc = T_enc;
    g.graph = gf;
    return g;
}

} // namespace moonshine
} // namespace velora
