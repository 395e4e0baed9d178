// The FastConformer encoder's tensors, bound in table order.
#include <cstdio>

#include "catalog_binder.h"
#include "common/fastconformer/weights.h"

namespace velora {
namespace fastconformer {
namespace {

// Requests the stem's tensors with the shapes the hyper-parameters imply. Its biases are requested
// whatever use_bias says, as that switch governs only the blocks. Results are not tested one by
// one; bind_encoder_weights asks the binder once afterwards.
void bind_pre_encode(catalog::Binder &b, const EncoderHParams &hp, conformer::PreEncodeView &v) {
    const int64_t c = hp.subsampling_channels, d = hp.d_model;
    // The mel axis shrinks by the same three stages as time, so both the style and the front end's
    // num_mels must be set before binding.
    const int64_t f3 = hp.subsampled_length(hp.frontend.num_mels);
    v.conv0_w = b.get("enc.pre_encode.conv.0.weight", catalog::k_conv, {3, 3, 1, c});
    v.conv0_b = b.get("enc.pre_encode.conv.0.bias", catalog::k_f32, {c});
    // One input channel per filter makes this a depthwise convolution; the 1 x 1 kernels of conv.3
    // and conv.6 then mix the c channels.
    v.conv2_w = b.get("enc.pre_encode.conv.2.weight", catalog::k_conv, {3, 3, 1, c});
    v.conv2_b = b.get("enc.pre_encode.conv.2.bias", catalog::k_f32, {c});
    v.conv3_w = b.get("enc.pre_encode.conv.3.weight", catalog::k_conv, {1, 1, c, c});
    v.conv3_b = b.get("enc.pre_encode.conv.3.bias", catalog::k_f32, {c});
    v.conv5_w = b.get("enc.pre_encode.conv.5.weight", catalog::k_conv, {3, 3, 1, c});
    v.conv5_b = b.get("enc.pre_encode.conv.5.bias", catalog::k_f32, {c});
    v.conv6_w = b.get("enc.pre_encode.conv.6.weight", catalog::k_conv, {1, 1, c, c});
    v.conv6_b = b.get("enc.pre_encode.conv.6.bias", catalog::k_f32, {c});
    // The projection takes all channels of all remaining mel bins as one vector: with c = 256 and
    // 80 mels that is 256 * 10 = 2560 inputs, or 256 * 11 = 2816 for chunked_limited.
    v.out_w = b.get("enc.pre_encode.out.weight", catalog::k_matrix, {c * f3, d});
    v.out_b = b.get("enc.pre_encode.out.bias", catalog::k_f32, {d});
}

// Binds the tensors of block i. What is requested here has to agree with the count in
// block_tensors, so a tensor added or removed must change both.
void bind_block(catalog::Binder &b, const EncoderHParams &hp, int i, Block &k) {
    // Divides by n_heads, so the sizes must have passed check_encoder_sizes before any block is
    // bound.
    const int64_t d = hp.d_model, f = hp.d_ff, dh = hp.d_model / hp.n_heads;
    const bool bias = hp.use_bias;
    const char *x = "enc.blocks.%d.%s";
    auto norm = [&](const char *s) { return b.get_layer(catalog::k_f32, {d}, x, i, s); };
    auto lin = [&](const char *s, int64_t in, int64_t out) {
        return b.get_layer(catalog::k_matrix, {in, out}, x, i, s);
    };
    // Without use_bias the binder is not asked at all and the field becomes null, so an absent
    // bias is not reported as missing.
    auto vec = [&](const char *s, int64_t n) { return bias ? b.get_layer(catalog::k_f32, {n}, x, i, s) : nullptr; };

    k.norm_ff1_w = norm("norm_ff1.weight");
    k.norm_ff1_b = norm("norm_ff1.bias");
    k.ff1_linear1_w = lin("ff1.linear1.weight", d, f);
    k.ff1_linear1_b = vec("ff1.linear1.bias", f);
    k.ff1_linear2_w = lin("ff1.linear2.weight", f, d);
    k.ff1_linear2_b = vec("ff1.linear2.bias", d);
    k.norm_attn_w = norm("norm_attn.weight");
    k.norm_attn_b = norm("norm_attn.bias");
    k.linear_q_w = lin("attn.linear_q.weight", d, d);
    k.linear_q_b = vec("attn.linear_q.bias", d);
    k.linear_k_w = lin("attn.linear_k.weight", d, d);
    k.linear_k_b = vec("attn.linear_k.bias", d);
    k.linear_v_w = lin("attn.linear_v.weight", d, d);
    k.linear_v_b = vec("attn.linear_v.bias", d);
    k.linear_out_w = lin("attn.linear_out.weight", d, d);
    k.linear_out_b = vec("attn.linear_out.bias", d);
    // The position projection has no bias in either mode, which is why linear_pos has no vec line
    // beside it.
    k.linear_pos_w = lin("attn.linear_pos.weight", d, d);
    k.pos_bias_u = b.get_layer(catalog::k_f32, {dh, hp.n_heads}, x, i, "attn.pos_bias_u");
    k.pos_bias_v = b.get_layer(catalog::k_f32, {dh, hp.n_heads}, x, i, "attn.pos_bias_v");
    k.norm_conv_w = norm("norm_conv.weight");
    k.norm_conv_b = norm("norm_conv.bias");
    char name[128];
    // pointwise takes a finished name rather than a format with its arguments, so the name is put
    // together here.
    std::snprintf(name, sizeof name, x, i, "conv.pointwise1.weight");
    // Produces 2 * d channels while the second pointwise layer takes d, as the gated linear unit
    // of a conformer convolution halves them in between.
    k.pointwise1_w = b.pointwise(name, d, 2 * d);
    k.pointwise1_b = vec("conv.pointwise1.bias", 2 * d);
    k.depthwise_w = b.get_layer(catalog::k_conv, {hp.conv_kernel, 1, d}, x, i, "conv.depthwise.weight");
    k.depthwise_b = vec("conv.depthwise.bias", d);
    std::snprintf(name, sizeof name, x, i, "conv.pointwise2.weight");
    k.pointwise2_w = b.pointwise(name, d, d);
    k.pointwise2_b = vec("conv.pointwise2.bias", d);
    // These two names serve both norm types: under layer norm they hold its weight and bias, and
    // view() hands them out as conv_ln_w and conv_ln_b.
    k.bn_w = norm("conv.bn.weight");
    k.bn_b = norm("conv.bn.bias");
    // Running statistics exist only for batch norm, so under layer norm they are not requested.
    if (hp.conv_norm_type == conv_norm_batch) {
        k.bn_mean = norm("conv.bn.running_mean");
        k.bn_var = norm("conv.bn.running_var");
    }
    k.norm_ff2_w = norm("norm_ff2.weight");
    k.norm_ff2_b = norm("norm_ff2.bias");
    k.ff2_linear1_w = lin("ff2.linear1.weight", d, f);
    k.ff2_linear1_b = vec("ff2.linear1.bias", f);
    k.ff2_linear2_w = lin("ff2.linear2.weight", f, d);
    k.ff2_linear2_b = vec("ff2.linear2.bias", d);
    k.norm_out_w = norm("norm_out.weight");
    k.norm_out_b = norm("norm_out.bias");
}

} // namespace

int64_t block_tensors(const EncoderHParams &hp) {
    // 26 counts the tensors bound in every mode, 11 the optional biases (two in each feed-forward,
    // four in attention, three in the convolution) and 2 the running mean and variance. A
    // batch-norm block with biases thus has 39, a layer-norm block without them 26.
    return 26 + (hp.use_bias ? 11 : 0) + (hp.conv_norm_type == conv_norm_batch ? 2 : 0);
}

// Copies the tensor pointers into the form the shared conformer code takes; no tensor data is
// copied. conv_norm_type must be the value the block was bound with, since it decides which norm
// fields are filled.
conformer::BlockView Block::view(int32_t conv_norm_type) const {
    conformer::BlockView v;
    v.norm_ff1_w = norm_ff1_w;
    v.norm_ff1_b = norm_ff1_b;
    v.ff1_linear1_w = ff1_linear1_w;
    v.ff1_linear1_b = ff1_linear1_b;
    v.ff1_linear2_w = ff1_linear2_w;
    v.ff1_linear2_b = ff1_linear2_b;
    v.norm_attn_w = norm_attn_w;
    v.norm_attn_b = norm_attn_b;
    v.linear_q_w = linear_q_w;
    v.linear_q_b = linear_q_b;
    v.linear_k_w = linear_k_w;
    v.linear_k_b = linear_k_b;
    v.linear_v_w = linear_v_w;
    v.linear_v_b = linear_v_b;
    v.linear_out_w = linear_out_w;
    v.linear_out_b = linear_out_b;
    v.linear_pos_w = linear_pos_w;
    v.pos_bias_u = pos_bias_u;
    v.pos_bias_v = pos_bias_v;
    v.norm_conv_w = norm_conv_w;
    v.norm_conv_b = norm_conv_b;
    v.pointwise1_w = pointwise1_w;
    v.pointwise1_b = pointwise1_b;
    v.depthwise_w = depthwise_w;
    v.depthwise_b = depthwise_b;
    v.pointwise2_w = pointwise2_w;
    v.pointwise2_b = pointwise2_b;
    if (conv_norm_type == conv_norm_layer) {
        v.conv_ln_w = bn_w;
        v.conv_ln_b = bn_b;
    } else {
        // bind_block sets bn_w, bn_b, bn_mean and bn_var but not bn_scale and bn_shift, so these
        // two must be set before a batch-norm view is taken.
        v.bn_scale = bn_scale;
        v.bn_shift = bn_shift;
    }
    v.norm_ff2_w = norm_ff2_w;
    v.norm_ff2_b = norm_ff2_b;
    v.ff2_linear1_w = ff2_linear1_w;
    v.ff2_linear1_b = ff2_linear1_b;
    v.ff2_linear2_w = ff2_linear2_w;
    v.ff2_linear2_b = ff2_linear2_b;
    v.norm_out_w = norm_out_w;
    v.norm_out_b = norm_out_b;
    return v;
}

// Binds the stem first and then the blocks in index order. On failure w may be partly filled and
// should not be used.
velora_status bind_encoder_weights(ggml_context *ctx, const EncoderHParams &hp, EncoderWeights &w, const char *prefix,
                                   const char *caller, const char *missing_line) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    catalog::Binder b(ctx, caller != nullptr ? caller : "fastconformer", prefix, missing_line);
    bind_pre_encode(b, hp, w.pre_encode);
    // Sized in one step before binding, so the references passed to bind_block stay valid.
    // n_layers must not be negative, as the cast would turn it into a huge size.
    w.blocks.resize(static_cast<size_t>(hp.n_layers));
    // Stops at the first block after a failed request instead of going through the remaining
    // layers.
    for (int i = 0; i < hp.n_layers && b.ok(); ++i)
        bind_block(b, hp, i, w.blocks[static_cast<size_t>(i)]);
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace fastconformer
} // namespace velora
