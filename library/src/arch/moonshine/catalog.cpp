/*
 * Binds the moonshine tensors by name, type and shape: the convolution stem, the encoder blocks,
 * then the decoder. The expected shapes come from the hyperparameters, so a file whose tensors
 * disagree with its own metadata is refused. Each group is checked before the next starts, and a
 * failure leaves the weights partly bound, so the caller must not use them.
 */
#include "arch/moonshine/catalog.h"

#include <cstdio>

#include "catalog_binder.h"
#include "common/moonshine_decoder/catalog.h"
#include "log.h"
#include "weights.h"

namespace velora {
namespace moonshine {
namespace {

using catalog::Binder;
using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

constexpr const char *k_caller = "moonshine";

} // namespace

velora_status build_moonshine_weights(ggml_context *ctx, const MoonshineHParams &hp, MoonshineWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Exactly three convolutions are indexed below, so this check has to come before the first
    // access.
    if (hp.stem_channels.size() != 3 || hp.stem_kernel_sizes.size() != 3) return VELORA_ERR_GGUF_LOAD;
    const int64_t D = hp.enc_d_model, Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim, V = hp.vocab_size;
    const int64_t C0 = hp.stem_channels[0], C1 = hp.stem_channels[1], C2 = hp.stem_channels[2];
    const int64_t k0 = hp.stem_kernel_sizes[0], k1 = hp.stem_kernel_sizes[1], k2 = hp.stem_kernel_sizes[2];
    Binder b(ctx, k_caller);
    b.bind(w.conv0_w, "enc.conv.0.weight", k_conv, {k0, 1, C0});
    b.bind(w.conv1_w, "enc.conv.1.weight", k_conv, {k1, C0, C1});
    b.bind(w.conv1_b, "enc.conv.1.bias", k_f32, {C1});
    b.bind(w.conv2_w, "enc.conv.2.weight", k_conv, {k2, C1, C2});
    b.bind(w.conv2_b, "enc.conv.2.bias", k_f32, {C2});
    // The encoder graph applies these D values to the C0 channels of the first convolution, so C0
    // has to equal D.
    b.bind(w.groupnorm_w, "enc.conv.norm.weight", k_f32, {D});
    b.bind(w.groupnorm_b, "enc.conv.norm.bias", k_f32, {D});
    b.bind(w.enc_final_norm_w, "enc.final_norm.weight", k_f32, {D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // The layer count comes from the file, so it is checked against the context before the block
    // binder works with it.
    if (!catalog::layers_fit(ctx, k_caller, "stt.moonshine.encoder.n_layers", hp.enc_n_layers,
                             moonshine_decoder::k_encoder_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    if (!moonshine_decoder::bind_encoder_blocks(b, w.enc_blocks, hp.enc_n_layers, D, D, Fe))
        return VELORA_ERR_GGUF_LOAD;
    // ggml puts the row length first: V rows of D values, one per token.
    b.bind(w.token_embd, "dec.token_embd.weight", k_matrix, {D, V});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", k_f32, {D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    if (!catalog::layers_fit(ctx, k_caller, "stt.moonshine.decoder.n_layers", hp.dec_n_layers,
                             moonshine_decoder::k_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    if (!moonshine_decoder::bind_decoder_blocks(b, w.dec_blocks, hp.dec_n_layers, D, Fd)) return VELORA_ERR_GGUF_LOAD;
    return VELORA_OK;
}

} // namespace moonshine
} // namespace velora
