// The gigaam conformer encoder: 4x subsampling by two stride-2 convolutions, then macaron blocks whose
// attention rotates the normalised input (NEOX rotary, base 5000) before the query and key projections.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/gigaam/encoder_graph.h"
#include "common/nn/attention.h"
#include "common/nn/conformer.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace gigaam {
namespace {

// Describes the encoder as a ggml graph and computes nothing itself. build_encoder_graph checks
// its arguments and hands over to the zapformer or the conformer builder; the latter creates the
// input tensors, chains subsampling and blocks, and ends in finish_encoder_graph, which names the
// output and collects the nodes. The inputs are left empty in the returned EncoderBuild: the
// caller fills them once the graph has been allocated. Masks exist only for a padded batch, and
// elsewhere a null mask means that every frame counts.
constexpr float k_rope_base = 5000.0f;

// Halves the time axis of [T, channels, B]. With a kernel of 5 and pad 2, 100 frames become (100 +
// 4 - 5) / 2 + 1 = 50. The mask must already have the output length; it zeroes the frames past an
// utterance's end so that the next convolution does not carry them into real ones.
ggml_tensor *subsample_conv(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias, int pad,
                            ggml_tensor *mask) {
    ggml_tensor *y = ops::conv_1d_f32(ctx, kernel, x, 2, pad, 1); // [T', d, B]
    // As [1, d] the bias is added per channel and repeated over time; unshaped, its d values would
    // be lined up with the time axis.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, ggml_nelements(bias)));
    y = ggml_relu(ctx, y);
    if (mask != nullptr) y = ggml_mul(ctx, y, mask);
    return y;
}

// Lends the block's convolution tensors to the shared conv module. Only pointers are copied, and
// the view's other fields keep their defaults.
conformer::BlockView conv_view(const GigaamBlock &k) {
    conformer::BlockView v;
    v.pointwise1_w = k.pointwise1_w;
    v.pointwise1_b = k.pointwise1_b;
    v.depthwise_w = k.depthwise_w;
    v.depthwise_b = k.depthwise_b;
    v.pointwise2_w = k.pointwise2_w;
    v.pointwise2_b = k.pointwise2_b;
    v.conv_ln_w = k.conv_ln_w;
    v.conv_ln_b = k.conv_ln_b;
    return v;
}

// What all blocks of one graph have in common. It refers to the hparams, so it must not outlive
// them.
struct BlockContext {
    const GigaamHParams &hp;
    ggml_tensor *positions;
    ggml_tensor *attn_mask; // [T, T, 1, B] or NULL
    ggml_tensor *conv_mask;
    bool flash;
    bool direct_pw;
};

// Queries and keys are projected from the rotated input, values from the plain one, so position
// affects the attention scores but not the content they mix. d must be divisible by the number of
// heads.
ggml_tensor *rotary_attention(ggml_context *ctx, ggml_tensor *h, const GigaamBlock &k, const BlockContext &c) {
    const int64_t d = h->ne[0], T = h->ne[1], B = h->ne[2], heads = c.hp.n_heads, hd = d / heads;
    // ggml_rope_ext takes positions along the third dimension, so the input is split to [hd,
    // heads, T, B] and `positions` must have T entries. The whole head width hd is rotated.
    ggml_tensor *r =
        ggml_rope_ext(ctx, ggml_reshape_4d(ctx, h, hd, heads, T, B), c.positions, nullptr, static_cast<int>(hd),
                      GGML_ROPE_TYPE_NEOX, 0, k_rope_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    r = ggml_cont(ctx, ggml_reshape_3d(ctx, r, d, T, B));
    // Swaps heads and time to [hd, T, heads, B], and makes the result contiguous.
    auto heads_view = [&](ggml_tensor *x) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, heads, T, B), 0, 2, 1, 3));
    };
    ggml_tensor *q = heads_view(ops::linear(ctx, r, k.linear_q_w, k.linear_q_b));
    ggml_tensor *kk = heads_view(ops::linear(ctx, r, k.linear_k_w, k.linear_k_b));
    ggml_tensor *v = heads_view(ops::linear(ctx, h, k.linear_v_w, k.linear_v_b));
    // On the CPU the fused form only where our own kernels take it (F32 throughout; ggml's rounds the
    // keys and values to F16); elsewhere as the backend allows.
    const bool host = ops::on_host(k.linear_q_w);
    // This choice holds off the host only, where a mask rules the fused form out. On the host it
    // is replaced below by what attention_kernel reports.
    bool fused = c.flash && c.attn_mask == nullptr;
    if (host) {
        const ops::AttentionKernel kind = ops::attention_kernel(q, kk, v, c.attn_mask, true, true);
        fused = kind == ops::AttentionKernel::sgemm || kind == ops::AttentionKernel::decode;
    }
    ops::AttentionParams p = ops::attention_params(hd, c.attn_mask, fused, host, "enc.attn");
    ggml_tensor *a = ops::attention(ctx, q, kk, v, p); // [hd, heads, T, B]
    // Heads and head width are the two inner dimensions, so a plain reshape joins them back to d.
    return ops::linear(ctx, ggml_reshape_3d(ctx, a, d, T, B), k.linear_out_w, k.linear_out_b);
}

// The order is feed-forward, attention, convolution, feed-forward, each on a residual path, then a
// last norm. Attention and convolution get a normalised input while the sum takes the unnormalised
// one. `taps` is null for all blocks but the first.
ggml_tensor *conformer_block(ggml_context *ctx, ggml_tensor *x, const GigaamBlock &k, const BlockContext &c,
                             EncoderBuild *taps) {
    ggml_tensor *y = conformer::macaron_ff_residual(ctx, x, k.norm_ff1_w, k.norm_ff1_b, k.ff1_linear1_w,
                                                    k.ff1_linear1_b, k.ff1_linear2_w, k.ff1_linear2_b);
    ggml_tensor *h = ops::layer_norm(ctx, y, k.norm_attn_w, k.norm_attn_b);
    ggml_tensor *y2 = ggml_add(ctx, y, rotary_attention(ctx, h, k, c));
    conformer::BlockParams params;
    params.d_model = c.hp.d_model;
    params.n_heads = c.hp.n_heads;
    params.conv_kernel = c.hp.conv_kernel;
    params.policy.direct_pw = c.direct_pw;
    params.policy.direct_dw_module = true;
    params.conv_norm_type = 1;
    params.conv_time_mask = c.conv_mask;
    const conformer::BlockView view = conv_view(k);
    ggml_tensor *y3 = ggml_add(
        ctx, y2, conformer::conv_module(ctx, ops::layer_norm(ctx, y2, k.norm_conv_w, k.norm_conv_b), view, params));
    // The names are fixed to block 0, so a second block with taps would produce duplicates.
    if (taps != nullptr) {
        taps->block0_after_attn = debug::mark_tensor_for_dump(ops::named(y2, "enc.block.0.after_attn"));
        taps->block0_after_conv = debug::mark_tensor_for_dump(ops::named(y3, "enc.block.0.after_conv"));
    }
    ggml_tensor *y4 = conformer::macaron_ff_residual(ctx, y3, k.norm_ff2_w, k.norm_ff2_b, k.ff2_linear1_w,
                                                     k.ff2_linear1_b, k.ff2_linear2_w, k.ff2_linear2_b);
    return ops::layer_norm(ctx, y4, k.norm_out_w, k.norm_out_b);
}

// Keeps every block's output, but names and marks only the first, middle and last.
void keep_block_taps(EncoderBuild &b, int i, int n_layers, ggml_tensor *x) {
    b.block_outs.push_back(x);
    // For 16 layers mid is 7 and last 15. For one layer 1 / 2 - 1 is -1, which is raised to 0, so
    // one tensor then serves as first, middle and last.
    const int mid = n_layers / 2 - 1 >= 0 ? n_layers / 2 - 1 : 0, last = n_layers - 1;
    char name[48];
    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
    if (i == 0 || i == mid || i == last) ggml_set_name(x, name);
    if (i == 0) b.block0_out = debug::mark_tensor_for_dump(x);
    if (i == mid) {
        b.mid_block_out = debug::mark_tensor_for_dump(x);
        b.mid_block_index = i;
    }
    if (i == last) {
        b.last_block_out = debug::mark_tensor_for_dump(x);
        b.last_block_index = i;
    }
}

} // namespace

// False only for a name that contains "CPU" in capitals. No name at all counts as allowed, and one
// shorter than three characters cannot contain the word.
bool flash_allowed(const char *backend_name) {
    return backend_name == nullptr || std::strlen(backend_name) < 3 || std::strstr(backend_name, "CPU") == nullptr;
}

// On bad arguments the result is an empty EncoderBuild, which callers detect with usable().
// `padded` matters to the conformer only and is not passed to the zapformer.
EncoderBuild build_encoder_graph(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int n_mel,
                                 const char *backend_name, int batch, bool padded) {
    if (ctx == nullptr || n_mel < 1) {
        log_msg(VELORA_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel);
        return EncoderBuild{};
    }
    if (hp.zapformer()) return detail::build_zapformer(ctx, w, hp, n_mel, backend_name, batch);
    return detail::build_conformer(ctx, w, hp, n_mel, backend_name, batch, padded);
}

namespace detail {

// Must come last, since the graph takes in just the nodes that `expand` depends on.
void finish_encoder_graph(ggml_context *ctx, EncoderBuild &b, ggml_tensor *x) {
    b.encoded = ops::named(x, "rnnt.encoded");
    // Marked as output so that the allocator does not reuse its memory for other nodes before it
    // is read back.
    ggml_set_output(b.encoded);
    b.expand = b.encoded;
    // When debugging, the graph ends in a transposed copy. `encoded` is an input of that copy, so
    // it is still computed.
    if (debug::enabled()) {
        b.enc_out =
            debug::mark_tensor_for_dump(ops::named(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out"));
        b.expand = b.enc_out;
    }
    b.graph = ggml_new_graph_custom(ctx, k_encoder_graph_nodes, false);
    ggml_build_forward_expand(b.graph, b.expand);
}

// Builds for at least one utterance: a batch below 1 counts as 1.
EncoderBuild build_conformer(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int n_mel,
                             const char *backend_name, int batch, bool padded) {
    EncoderBuild b;
    const int64_t B = batch < 1 ? 1 : batch;
    const bool masks = B >= 2 && padded;
    // Time is the innermost dimension: the caller's buffer holds all n_mel frames of one mel band,
    // then those of the next.
    b.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_mel, hp.frontend.num_mels, B);
    if (b.mel_in == nullptr) {
        log_msg(VELORA_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return EncoderBuild{};
    }
    ggml_set_name(b.mel_in, "mel.in");
    ggml_set_input(b.mel_in);
    if (masks) {
        // The lengths after each convolution for an odd kernel: 100 mel frames give 99 / 2 + 1 =
        // 50 and then 99 / 4 + 1 = 25. Any other length would not match the tensors they multiply.
        b.mask_s1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, (n_mel - 1) / 2 + 1, 1, B);
        b.mask_s2 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, (n_mel - 1) / 4 + 1, 1, B);
        ggml_set_input(ops::named(b.mask_s1, "enc.pre_encode.mask_s1"));
        ggml_set_input(ops::named(b.mask_s2, "enc.pre_encode.mask_s2"));
    }
    const int pad = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor *x = subsample_conv(ctx, b.mel_in, w.pre_conv0_w, w.pre_conv0_b, pad, b.mask_s1);
    x = subsample_conv(ctx, x, w.pre_conv2_w, w.pre_conv2_b, pad, b.mask_s2);
    // From here on the channels are innermost, as the linear layers and norms need them.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); // [d, T, B]
    b.subsample_out = debug::mark_tensor_for_dump(ops::named(x, "enc.subsample.out"));
    const int64_t T = x->ne[1];
    // Without layers nothing would read the positions and padding masks, so they are not created
    // and stay null in the result.
    if (hp.n_layers > 0) {
        if (masks) {
            // Both masks have one value per frame and utterance, but the batch is the fourth
            // dimension for attention and the third for the convolution.
            b.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, 1, B);
            b.conv_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, 1, B, 1);
            ggml_set_input(ops::named(b.attn_pad_mask, "enc.attn_pad_mask"));
            ggml_set_input(ops::named(b.conv_pad_mask, "enc.conv_pad_mask"));
        }
        b.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
        ggml_set_input(ops::named(b.positions, "enc.positions"));
        ggml_tensor *attn_mask = nullptr;
        // Repeats the mask over all T queries, so each of them sees the same masked keys. The new
        // tensor only supplies the shape.
        if (b.attn_pad_mask != nullptr)
            attn_mask = ggml_repeat(ctx, b.attn_pad_mask, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, T, 1, B));
        const BlockContext c{hp,
                             b.positions,
                             attn_mask,
                             b.conv_pad_mask,
                             flash_allowed(backend_name),
                             conformer::detect_direct_pw(backend_name)};
        for (int i = 0; i < hp.n_layers; ++i) {
            x = conformer_block(ctx, x, w.blocks[static_cast<size_t>(i)], c, i == 0 ? &b : nullptr);
            keep_block_taps(b, i, hp.n_layers, x);
        }
    }
    finish_encoder_graph(ctx, b, x);
    return b;
}

} // namespace detail
} // namespace gigaam
} // namespace velora
