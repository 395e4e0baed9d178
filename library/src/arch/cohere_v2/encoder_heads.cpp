// The encoder's two heads: CTC logits over the encoder frames and the word-boundary head at the mel
// frame rate (repeated encoder states plus a convolution over the mel input, dilated blocks).
#include <cstdio>

#include "arch/cohere_v2/encoder_builder.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"

namespace velora {
namespace cohere_v2 {
namespace {

// One-group norm over all of z [Hb, T].
ggml_tensor *group_norm_all(Builder &b, ggml_tensor *z) {
    ggml_context *ctx = b.ctx;
    const float eps = b.hp.ts_boundary_group_norm_eps;
    // With one group the mean and variance are taken over every channel and frame together, so the
    // result for a frame depends on the whole clip. The reshape brings the result back to the two
    // dimensions of z.
    if (!b.cfg.boundary_taps) return ggml_reshape_2d(ctx, ggml_group_norm(ctx, z, 1, eps), z->ne[0], z->ne[1]);
    const float inv_n = 1.0f / static_cast<float>(ggml_nelements(z));
    // The mean is a one-element tensor that ggml_sub broadcasts over z. Dividing by the element
    // count n, here and in the variance, gives population statistics; n - 1 would shift every
    // output.
    ggml_tensor *mean = ggml_scale(ctx, ggml_sum(ctx, z), inv_n);
    ggml_tensor *c = ggml_sub(ctx, z, mean);
    // Computes sum * inv_n + eps in one step, which puts eps under the square root. A constant z
    // then gives 0 / sqrt(eps) = 0 for a positive eps instead of 0 / 0.
    ggml_tensor *var = ggml_scale_bias(ctx, ggml_sum(ctx, ggml_sqr(ctx, c)), inv_n, eps);
    return ggml_div(ctx, c, ggml_sqrt(ctx, var));
}

// 1-D convolution of x [C, T] with kernel [K, C, Cout], centred: [Cout, T].
ggml_tensor *conv_time(Builder &b, ggml_tensor *kernel, ggml_tensor *x, int dilation) {
    ggml_context *ctx = b.ctx;
    // This padding keeps the frame count for an odd kernel, which validate_rest enforces. With K =
    // 3 and dilation 2 the pad is 2, and T + 4 - 2 * 2 = T, so the residual addition in
    // build_heads finds matching shapes.
    const int pad = dilation * static_cast<int>((kernel->ne[0] - 1) / 2);
    if (b.cfg.boundary_taps) return conv1d_taps(ctx, kernel, x, pad, dilation);
    ggml_tensor *xt = ggml_cont(ctx, ggml_transpose(ctx, x)); // [T, C]
    xt = ggml_reshape_3d(ctx, xt, xt->ne[0], xt->ne[1], 1);
    ggml_tensor *y = ops::conv_1d_f32(ctx, kernel, xt, 1, pad, dilation); // [T, Cout, 1]
    return ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1])));
}

ggml_tensor *mark_if(Builder &b, bool on, ggml_tensor *t, const std::string &name) { return on ? b.mark(t, name) : t; }

} // namespace

// Tap t reads the padded input shifted by t * dilation columns, so the sum over taps equals the
// convolution with T output frames. The padding must satisfy 2 * padding >= dilation * (K - 1), or
// the last view would run past the padded columns. With K = 3, dilation 2, padding 2 and T = 10
// there are 14 columns, and the last tap reads columns 4 to 13.
ggml_tensor *conv1d_taps(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int padding, int dilation) {
    const int64_t K = kernel->ne[0], Cin = kernel->ne[1], Cout = kernel->ne[2], T = input->ne[1];
    ggml_tensor *xp = ggml_pad_ext(ctx, ggml_cont(ctx, input), 0, 0, padding, padding, 0, 0, 0, 0); // [Cin, T + 2p]
    // Moving the taps to the outermost axis makes each tap one contiguous [Cin, Cout] matrix,
    // which the view below can address by offset and ggml_mul_mat can take as its first operand.
    ggml_tensor *kr = ggml_cont(ctx, ggml_permute(ctx, kernel, 2, 0, 1, 3));                        // [Cin, Cout, K]
    ggml_tensor *sum = nullptr;
    for (int64_t t = 0; t < K; ++t) {
        ggml_tensor *tap = ggml_view_2d(ctx, kr, Cin, Cout, kr->nb[1], static_cast<size_t>(t) * kr->nb[2]);
        ggml_tensor *cols = ggml_view_2d(ctx, xp, Cin, T, xp->nb[1], static_cast<size_t>(t * dilation) * xp->nb[1]);
        ggml_tensor *y = ggml_mul_mat(ctx, tap, cols); // [Cout, T]
        sum = sum == nullptr ? y : ggml_add(ctx, sum, y);
    }
    return sum;
}

// Needs build_stem to have run, since it reads g.n_valid. Each head's logits are named, flagged as
// output and expanded into the graph, as neither feeds the other.
void build_heads(Builder &b, const Weights &w, ggml_tensor *ctc_tap, ggml_tensor *boundary_tap) {
    ggml_context *ctx = b.ctx;
    const HParams &hp = b.hp;
    EncoderGraph &g = b.g;
    // Pieces of long audio dump their results from level 1 but never the intermediate tensors; a
    // whole clip needs level 2 for results and level 3 for the rest.
    const bool results = debug::enabled() && (b.cfg.long_form_piece ? b.cfg.dump_level > 0 : b.cfg.dump_level >= 2);
    const bool full = debug::enabled() && b.cfg.dump_level >= 3 && !b.cfg.long_form_piece;
    g.ctc_logits = ops::linear(ctx, ctc_tap, w.ctc_weight, w.ctc_bias);
    ggml_set_name(g.ctc_logits, "ctc.logits");
    ggml_set_output(g.ctc_logits);
    mark_if(b, results, g.ctc_logits, "ctc.logits");
    ggml_build_forward_expand(g.graph, g.ctc_logits);

    const int64_t Tv = b.cfg.n_valid_mel_frames, Tev = g.n_valid, S = hp.encoder_subsampling_factor,
                  Hb = hp.ts_boundary_hidden_size;
    // Drops the padded encoder frames before the head, because the group norm would otherwise mix
    // them into its statistics. The CTC head above keeps all frames.
    ggml_tensor *tap = ggml_view_2d(ctx, boundary_tap, boundary_tap->ne[0], Tev, boundary_tap->nb[1], 0);
    ggml_tensor *e = ops::linear(ctx, tap, w.boundary_enc_proj_weight, w.boundary_enc_proj_bias); // [Hb, Tev]
    mark_if(b, full, e, "wbh.enc_proj");
    // Copies each encoder state S times and adds a learned vector per copy, so the copies of one
    // state differ. With S = 8, output row 10 is state 1 with subframe vector 2.
    ggml_tensor *rep = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, e, Hb, 1, Tev), Hb, S, Tev, 1);
    rep = ggml_add(ctx, rep, ggml_reshape_3d(ctx, w.boundary_subframe_emb, Hb, S, 1));
    rep = ggml_reshape_2d(ctx, rep, Hb, S * Tev);
    // The stem rounds lengths up, so the repeated rows can outnumber the valid mel frames. With
    // kernel 3, stride 2 and three stages, 21 frames become 11, 6 and 3 states, hence 24 rows cut
    // back to 21 to match the mel branch.
    if (S * Tev > Tv) rep = ggml_view_2d(ctx, rep, Hb, Tv, rep->nb[1], 0);

    ggml_tensor *mel = ggml_view_2d(ctx, g.mel_in, Tv, g.mel_in->ne[1], g.mel_in->nb[1], 0); // [Tv, M]
    ggml_tensor *mp;
    const int mpad = static_cast<int>((hp.ts_boundary_mel_proj_kernel - 1) / 2);
    if (b.cfg.boundary_taps) {
        // conv1d_taps wants channels first while the mel input is stored time first, so only this
        // path transposes before the convolution.
        mp = conv1d_taps(ctx, w.boundary_mel_proj_weight, ggml_cont(ctx, ggml_transpose(ctx, mel)), mpad, 1);
    } else {
        ggml_tensor *m3 = ggml_reshape_3d(ctx, ggml_cont(ctx, mel), Tv, mel->ne[1], 1);
        ggml_tensor *y = ops::conv_1d_f32(ctx, w.boundary_mel_proj_weight, m3, 1, mpad, 1); // [Tv, Hb, 1]
        mp = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1])));
    }
    mp = ggml_add(ctx, mp, w.boundary_mel_proj_bias);
    mark_if(b, full, mp, "wbh.mel_proj");
    ggml_tensor *z = ggml_add(ctx, ggml_cont(ctx, rep), mp); // [Hb, Tv]
    for (size_t j = 0; j < w.boundary_blocks.size(); ++j) {
        const BoundaryBlock &bb = w.boundary_blocks[j];
        ggml_tensor *n = group_norm_all(b, z);
        n = ggml_add(ctx, ggml_mul(ctx, n, bb.norm_weight), bb.norm_bias);
        ggml_tensor *c = ggml_add(ctx, conv_time(b, bb.conv_weight, n, hp.ts_boundary_dilations[j]), bb.conv_bias);
        // Pre-norm residual block: the normalised values feed only the convolution branch, and z
        // itself is carried on unnormalised.
        z = ggml_add(ctx, z, ops::linear(ctx, ggml_gelu_erf(ctx, c), bb.pw_weight, bb.pw_bias));
        char name[48];
        std::snprintf(name, sizeof name, "wbh.block.%zu", j);
        mark_if(b, full, z, name);
    }
    g.boundary_logits = ops::linear(ctx, z, w.boundary_classifier_weight, w.boundary_classifier_bias);
    ggml_set_name(g.boundary_logits, "wbh.logits");
    ggml_set_output(g.boundary_logits);
    mark_if(b, results, g.boundary_logits, "wbh.logits");
    ggml_build_forward_expand(g.graph, g.boundary_logits);
}

} // namespace cohere_v2
} // namespace velora
