/*
 * Describes the encoder as a ggml graph; nothing is computed here, and the caller allocates the
 * graph before it writes the inputs. build_encoder_graph creates the input tensors, shortens the
 * mel frames with subsample, threads the result through conformer_block once per layer and lets
 * finish attach the norm and the logits. The blocks share one BlockContext with the positions, the
 * masks and the backend choices. Tensors run [features, time, batch] between the steps and are
 * turned time-first for the subsampling convolutions. The returned EncoderBuild holds the inputs
 * to fill and the tensors to read back.
 */
#include "arch/medasr/encoder_graph.h"

#include <cmath>
#include <cstdio>

#include "common/nn/attention.h"
#include "common/nn/conformer.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "env.h"
#include "log.h"

namespace velora {
namespace medasr {

// The extern declaration in the header gives this const array external linkage; without that
// include it would be local to this file.
const char *const k_block0_sum_names[4] = {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
                                           "enc.block.0.post_ff2"};

namespace {

// Values fixed for one graph and shared by its blocks. It refers to the caller's hp without
// copying it, so it must not outlive the build call.
struct BlockContext {
    const MedAsrHParams &hp;
    ggml_tensor *positions;
    ggml_tensor *attn_mask; // [T, T, 1, B] or NULL
    ggml_tensor *conv_mask; // [T, 1, B, 1] or NULL
    // What the defaults and the environment ask for; rotary_attention still turns flash attention
    // off when there is a mask.
    bool flash;
    bool direct_pw;
};

// Layer norm without bias at the file's epsilon.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, const MedAsrHParams &hp) {
    // ggml_norm works along the first dimension, the features, so x must be feature-first here; w
    // of length h then broadcasts over time and batch.
    return ggml_mul(ctx, ggml_norm(ctx, x, hp.layer_norm_eps), w);
}

// The norm applies to the branch alone: the residual takes x as it came in, mixed with the branch
// by the two weights from the file.
ggml_tensor *feed_forward(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *up, ggml_tensor *down,
                          const MedAsrHParams &hp) {
    ggml_tensor *h = ggml_silu(ctx, ops::linear(ctx, norm(ctx, x, norm_w, hp), up, nullptr));
    h = ops::linear(ctx, h, down, nullptr);
    return conformer::weighted_residual(ctx, x, h, {hp.ff_residual_w0, hp.ff_residual_w1});
}

// Expects an input that is already normalised and returns the branch without its residual, unlike
// feed_forward and convolution; conformer_block adds it.
ggml_tensor *rotary_attention(ggml_context *ctx, ggml_tensor *a, const MedAsrBlock &k, const BlockContext &c) {
    // The division is exact because read_encoder refuses a hidden size that n_heads does not
    // divide; 512 with 8 heads gives d = 64. The file's head_dim plays no part.
    const int64_t h = a->ne[0], T = a->ne[1], B = a->ne[2], H = c.hp.n_heads, d = h / H;
    auto rotated_heads = [&](ggml_tensor *w) {
        ggml_tensor *x = ggml_reshape_4d(ctx, ops::linear(ctx, a, w, nullptr), d, H, T, B);
        // ggml_rope_ext matches positions against the third dimension, so the rotation comes
        // before the permute, while time is still there. An extension factor of 0 switches YaRN
        // off, so max_pos_emb sets no limit here: frames beyond it are rotated like the others.
        x = ggml_rope_ext(ctx, x, c.positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, c.hp.max_pos_emb,
                          c.hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        return ggml_permute(ctx, x, 0, 2, 1, 3); // [d, T, H, B]
    };
    ggml_tensor *q = rotated_heads(k.attn_q);
    ggml_tensor *kk = rotated_heads(k.attn_k);
    // Values are not rotated, since position enters through the product of queries and keys alone.
    ggml_tensor *v =
        ggml_permute(ctx, ggml_reshape_4d(ctx, ops::linear(ctx, a, k.attn_v, nullptr), d, H, T, B), 0, 2, 1, 3);
    // A padded batch carries a mask and therefore takes the path without flash attention, whatever
    // the environment says.
    ops::AttentionParams p =
        ops::attention_params(d, c.attn_mask, c.flash && c.attn_mask == nullptr, ops::on_host(k.attn_q), "enc.attn");
    p.contiguous_kv = true;
    ggml_tensor *out = ops::attention(ctx, q, kk, v, p); // [d, H, T, B]
    return ops::linear(ctx, ggml_reshape_3d(ctx, out, h, T, B), k.attn_o, nullptr);
}

// Batch norm enters as the folded scale and shift, so the load must have made those two tensors
// before a graph is built.
ggml_tensor *convolution(ggml_context *ctx, ggml_tensor *x, const MedAsrBlock &k, const BlockContext &c) {
    conformer::BlockView view;
    view.pointwise1_w = k.conv_pointwise1;
    view.depthwise_w = k.conv_depthwise;
    view.pointwise2_w = k.conv_pointwise2;
    view.bn_scale = k.bn_scale;
    view.bn_shift = k.bn_shift;
    conformer::BlockParams params;
    params.d_model = c.hp.hidden;
    params.n_heads = c.hp.n_heads;
    params.conv_kernel = c.hp.conv_kernel;
    params.policy.direct_pw = c.direct_pw;
    params.policy.direct_dw_module = true;
    // torch's "same" padding: an even kernel takes its extra tap on the right.
    params.conv_pad_left = (c.hp.conv_kernel - 1) / 2;
    // The pads add up to kernel - 1, which keeps the frame count and lets the residual add up. A
    // kernel of 32 gets 15 on the left and 16 on the right; one of 31 gets 15 on both sides.
    params.conv_pad_right = c.hp.conv_kernel - 1 - params.conv_pad_left;
    params.conv_time_mask = c.conv_mask;
    ggml_tensor *y = conformer::conv_module(ctx, norm(ctx, x, k.norm_conv, c.hp), view, params);
    return conformer::weighted_residual(ctx, x, y, {c.hp.conv_residual_w0, c.hp.conv_residual_w1});
}

// Each entry of sums is the running value after a residual, not the bare branch. Attention is
// added with a plain sum, while the feed-forward and convolution steps use the file's weights.
// taps is null for blocks that are not recorded.
ggml_tensor *conformer_block(ggml_context *ctx, ggml_tensor *x, const MedAsrBlock &k, const BlockContext &c,
                             EncoderBuild *taps) {
    ggml_tensor *sums[4];
    sums[0] = feed_forward(ctx, x, k.norm_ff1, k.ff1_up, k.ff1_down, c.hp);
    sums[1] = ggml_add(ctx, sums[0], rotary_attention(ctx, norm(ctx, sums[0], k.norm_attn, c.hp), k, c));
    sums[2] = convolution(ctx, sums[1], k, c);
    sums[3] = feed_forward(ctx, sums[2], k.norm_ff2, k.ff2_up, k.ff2_down, c.hp);
    if (taps != nullptr)
        for (int i = 0; i < 4; ++i)
            taps->block0_sums[i] = debug::mark_tensor_for_dump(ops::named(sums[i], k_block0_sum_names[i]));
    return norm(ctx, sums[3], k.norm_post, c.hp);
}

// Dense, ReLU, two stride-2 convolutions with ReLU, dense: [M, T, B] -> [h, T_enc, B].
ggml_tensor *subsample(ggml_context *ctx, ggml_tensor *mel, const MedAsrWeights &w, const MedAsrHParams &hp) {
    ggml_tensor *x = ggml_relu(ctx, ops::linear(ctx, mel, w.dense_0_w, w.dense_0_b)); // [h, T, B]
    // The convolution slides along the first dimension, so time has to move there. A permute
    // changes only the strides; ggml_cont lays the data out anew.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));                             // [T, h, B]
    // Iterates over the addresses of the weight slots, so that comparing the address tells which
    // bias belongs to the kernel.
    for (ggml_tensor *const *conv : {&w.conv_0_w, &w.conv_1_w}) {
        ggml_tensor *bias = conv == &w.conv_0_w ? w.conv_0_b : w.conv_1_b;
        // Padding 0 and dilation 1 make the output length agree with subsampled_frames. Other
        // values would leave the positions, sized by encoder_frames, at a different length from x.
        x = ops::conv_1d_f32(ctx, *conv, x, hp.sub_stride, 0, 1);
        // As [1, channels] the bias broadcasts over time and batch.
        x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, ggml_nelements(bias))));
    }
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); // [c, T_enc, B]
    return ops::linear(ctx, x, w.dense_1_w, w.dense_1_b);
}

void finish(ggml_context *ctx, EncoderBuild &b, ggml_tensor *x, const MedAsrWeights &w, const MedAsrHParams &hp) {
    // Kept as an output: the encoder output is read back for dumps and checks.
    b.out_norm = ops::named(norm(ctx, x, w.out_norm, hp), "enc.out_norm.out");
    ggml_set_output(b.out_norm);
    // A convolution of width 1 is a matrix product per frame, so dropping the leading 1 of [1, h,
    // V] is enough; the data stays where it is.
    ggml_tensor *proj = ggml_reshape_2d(ctx, w.ctc_w, hp.hidden, hp.vocab_size);
    b.logits_raw = ops::named(ops::linear(ctx, b.out_norm, proj, w.ctc_b), "enc.ctc_logits.raw");
    ggml_set_output(b.logits_raw);
    b.logits = ops::named(ggml_cont(ctx, ggml_permute(ctx, b.logits_raw, 1, 0, 2, 3)), "enc.ctc_logits");
    ggml_set_output(b.logits);
    debug::mark_tensor_for_dump(b.logits);
}

} // namespace

EncoderBuild build_encoder_graph(ggml_context *ctx, const MedAsrWeights &w, const MedAsrHParams &hp, int n_mel_frames,
                                 const char *backend_name, int batch, bool padding_masks) {
    // Zero when the audio is too short for both convolutions. With a kernel of 5 and stride 2, 13
    // mel frames become 5 and then 1, while 12 become 4 and then none, and the build is refused.
    const int T_enc = encoder_frames(hp, n_mel_frames);
    if (ctx == nullptr || n_mel_frames < 1 || T_enc < 1) {
        log_msg(VELORA_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return EncoderBuild{};
    }
    EncoderBuild b;
    const int64_t B = batch < 1 ? 1 : batch;
    b.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.fe.num_mels, n_mel_frames, 1, B);
    ggml_set_input(ops::named(b.mel_in, "mel.in"));
    debug::mark_tensor_for_dump(b.mel_in);
    ggml_tensor *x = subsample(ctx, ggml_reshape_3d(ctx, b.mel_in, hp.fe.num_mels, n_mel_frames, B), w, hp);
    b.subsampling_out = debug::mark_tensor_for_dump(ops::named(x, "enc.subsampling.out"));

    b.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc);
    ggml_set_input(ops::named(b.positions, "enc.positions"));
    ggml_tensor *attn_mask = nullptr;
    // The masks are inputs that the caller must fill after allocation; prepare_encoder writes the
    // mel frames and positions but not these.
    if (B > 1 && padding_masks) {
        b.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T_enc, 1, 1, B);
        b.conv_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T_enc, 1, B, 1);
        ggml_set_input(ops::named(b.attn_pad_mask, "enc.attn_pad_mask"));
        ggml_set_input(ops::named(b.conv_pad_mask, "enc.conv_pad_mask"));
        // The key mask is repeated along the query dimension, so every query frame of an item sees
        // the same padded keys. The new tensor only supplies the target shape. The batch sits in
        // the last dimension here, leaving the third free to broadcast over the heads, whereas the
        // convolution mask has it third.
        attn_mask = ggml_repeat(ctx, b.attn_pad_mask, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T_enc, T_enc, 1, B));
    }
    bool flash = true, unused = false;
    flash::apply_env_overrides(flash, unused);
    const BlockContext c{hp, b.positions, attn_mask, b.conv_pad_mask, flash, conformer::detect_direct_pw(backend_name)};
    for (int i = 0; i < hp.n_layers; ++i) {
        x = conformer_block(ctx, x, w.blocks[static_cast<size_t>(i)], c, i == 0 ? &b : nullptr);
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        b.block_outs.push_back(debug::mark_tensor_for_dump(ops::named(x, name)));
    }
    // The scheduler in prepare_encoder is sized with the same constant, so the two limits move
    // together. The final false leaves out gradients.
    b.graph = ggml_new_graph_custom(ctx, k_encoder_graph_nodes, false);
    if (b.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
        return EncoderBuild{};
    }
    if (hp.n_layers < 1) {
        // Without blocks the subsampling output is the graph's only result.
        ggml_set_output(x);
        ggml_build_forward_expand(b.graph, x);
        // With null logits_raw, usable() is false although the graph exists, so prepare_encoder
        // turns a model without blocks away.
        b.logits_raw = nullptr;
        return b;
    }
    finish(ctx, b, x, w, hp);
    // The block taps and the output norm need no expansion of their own, because the logits depend
    // on them.
    ggml_build_forward_expand(b.graph, b.logits_raw);
    ggml_build_forward_expand(b.graph, b.logits);
    return b;
}

} // namespace medasr
} // namespace velora
