// Binding of the medasr tensor catalogue, in file order: front end, subsampling, blocks, head.
#include "arch/medasr/catalog.h"

#include <cstdio>

#include "catalog_binder.h"

namespace velora {
namespace medasr {
namespace {

using catalog::Binder;
using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

constexpr const char *k_caller = "medasr";
// Equals the number of b(...) calls in bind_block: 3 for the first feed-forward, 5 for attention,
// 4 for convolution, 4 for batch norm, 3 for the second feed-forward and 1 for the post norm.
// layers_fit weighs the file's layer count with it, so a tensor added to a block must be counted
// here too.
constexpr int64_t k_tensors_per_block = 20;

void bind_block(Binder &binder, int index, const MedAsrHParams &hp, MedAsrBlock &k, fastconformer::BatchNormSlots &bn) {
    const int64_t h = hp.hidden, I = hp.intermediate;
    auto b = [&](ggml_tensor *&slot, const char *part, const std::vector<ggml_type> &types,
                 const std::vector<int64_t> &shape) {
        char name[128];
        std::snprintf(name, sizeof name, "enc.blocks.%d.%s", index, part);
        binder.bind(slot, name, types, shape);
    };
    b(k.norm_ff1, "norm_ff1.weight", k_f32, {h});
    b(k.ff1_up, "ff1_up.weight", k_matrix, {h, I});
    b(k.ff1_down, "ff1_down.weight", k_matrix, {I, h});
    b(k.norm_attn, "norm_attn.weight", k_f32, {h});
    b(k.attn_q, "attn_q.weight", k_matrix, {h, h});
    b(k.attn_k, "attn_k.weight", k_matrix, {h, h});
    b(k.attn_v, "attn_v.weight", k_matrix, {h, h});
    b(k.attn_o, "attn_o.weight", k_matrix, {h, h});
    b(k.norm_conv, "norm_conv.weight", k_f32, {h});
    // Shapes read [kernel, in, out]. The first pointwise convolution produces 2h channels while
    // the depthwise and second pointwise ones work on h, so the convolution module has to halve
    // the channels in between.
    b(k.conv_pointwise1, "conv_pointwise1.weight", k_conv, {1, h, 2 * h});
    b(k.conv_depthwise, "conv_depthwise.weight", k_conv, {hp.conv_kernel, 1, h});
    b(k.conv_pointwise2, "conv_pointwise2.weight", k_conv, {1, h, h});
    b(bn.gamma, "conv_bn.weight", k_f32, {h});
    b(bn.beta, "conv_bn.bias", k_f32, {h});
    b(bn.mean, "conv_bn.running_mean", k_f32, {h});
    b(bn.var, "conv_bn.running_var", k_f32, {h});
    b(k.norm_ff2, "norm_ff2.weight", k_f32, {h});
    b(k.ff2_up, "ff2_up.weight", k_matrix, {h, I});
    b(k.ff2_down, "ff2_down.weight", k_matrix, {I, h});
    b(k.norm_post, "norm_post.weight", k_f32, {h});
    // These are addresses of the block's own pointers, not tensors, so that the fold can fill them
    // later. They stay valid only while w.blocks keeps its storage.
    bn.scale = &k.bn_scale;
    bn.shift = &k.bn_shift;
}

} // namespace

velora_status build_medasr_weights(ggml_context *ctx, const MedAsrHParams &hp, MedAsrWeights &w, RawBatchNorms &norms) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Cleared before the first tensor is bound, so a refused load cannot leave entries that point
    // into the blocks of an earlier one.
    norms.clear();
    const int64_t h = hp.hidden, k = hp.sub_kernel, c = hp.sub_channels;
    Binder b(ctx, k_caller);
    // A real FFT of n_fft samples has n_fft / 2 + 1 bins, for example 257 for 512.
    b.bind(w.mel_filterbank, "frontend.mel_filterbank", k_f32, {hp.fe.num_mels, hp.fe.n_fft / 2 + 1});
    b.bind(w.window, "frontend.window", k_f32, {hp.fe.win_length});
    b.bind(w.dense_0_w, "enc.subsampling.dense_0.weight", k_matrix, {hp.num_mel_bins, h});
    b.bind(w.dense_0_b, "enc.subsampling.dense_0.bias", k_f32, {h});
    b.bind(w.conv_0_w, "enc.subsampling.conv_0.weight", k_conv, {k, h, h});
    b.bind(w.conv_0_b, "enc.subsampling.conv_0.bias", k_f32, {h});
    b.bind(w.conv_1_w, "enc.subsampling.conv_1.weight", k_conv, {k, h, c});
    b.bind(w.conv_1_b, "enc.subsampling.conv_1.bias", k_f32, {c});
    b.bind(w.dense_1_w, "enc.subsampling.dense_1.weight", k_matrix, {c, h});
    b.bind(w.dense_1_b, "enc.subsampling.dense_1.bias", k_f32, {h});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // The layer count comes from the metadata, so it is held against the file before it sizes the
    // two vectors below.
    if (!catalog::layers_fit(ctx, k_caller, "stt.medasr.encoder.n_layers", hp.n_layers, k_tensors_per_block))
        return VELORA_ERR_GGUF_LOAD;
    // Both vectors get their full length before the loop, because bind_block stores pointers into
    // the elements and growth would move them. With zero layers both stay empty and the loop does
    // nothing.
    w.blocks.assign(static_cast<size_t>(hp.n_layers), MedAsrBlock{});
    norms.assign(w.blocks.size(), fastconformer::BatchNormSlots{});
    for (int i = 0; i < hp.n_layers && b.ok(); ++i)
        bind_block(b, i, hp, w.blocks[static_cast<size_t>(i)], norms[static_cast<size_t>(i)]);
    b.bind(w.out_norm, "enc.out_norm.weight", k_f32, {h});
    // The CTC projection is stored as a convolution of kernel width 1; finish() in the graph
    // reshapes it to a plain [h, vocab_size] matrix.
    b.bind(w.ctc_w, "ctc.proj.weight", k_conv, {1, h, hp.vocab_size});
    b.bind(w.ctc_b, "ctc.proj.bias", k_f32, {hp.vocab_size});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace medasr
} // namespace velora
