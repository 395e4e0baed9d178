/*
 * Binds the tensors of a model file to the weight struct, checking each against a type class and a
 * shape derived from the hyperparameters. Encoder, adapter and decoder are bound in that order,
 * and the first group that fails ends the load. Two small adapters then present the bound weights
 * and hyperparameters in the form the shared decoder code takes, so they are useful only after
 * binding has succeeded.
 */
#include "arch/moonshine_streaming/catalog.h"

#include "catalog_binder.h"
#include "common/moonshine_decoder/catalog.h"

namespace velora {
namespace moonshine_streaming {
namespace {

using catalog::Binder;
using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

constexpr const char *k_caller = "moonshine_streaming";
constexpr int64_t k_kernel = 5;

} // namespace

velora_status build_moonshine_streaming_weights(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                                MoonshineStreamingWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // A is the total attention width, heads times head size, and is kept apart from D because the
    // two need not match: 8 heads of 40 give 320 whatever D is.
    const int64_t D = hp.enc_d_model, A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim, F = hp.enc_ffn_dim,
                  U = hp.dec_d_model, Fd = hp.dec_ffn_dim, V = hp.vocab_size, P = hp.max_positions, N = hp.frame_len;
    Binder b(ctx, k_caller);
    b.bind(w.comp_log_k, "enc.embedder.comp.log_k", k_f32, {1});
    b.bind(w.frame_proj_w, "enc.embedder.linear.weight", k_matrix, {N, D});
    // Shapes are listed innermost dimension first, as in ggml. The first convolution widens D
    // channels to 2 * D and the second brings them back to D.
    b.bind(w.conv1_w, "enc.embedder.conv1.weight", k_conv, {k_kernel, D, 2 * D});
    b.bind(w.conv1_b, "enc.embedder.conv1.bias", k_f32, {2 * D});
    b.bind(w.conv2_w, "enc.embedder.conv2.weight", k_conv, {k_kernel, 2 * D, D});
    b.bind(w.conv2_b, "enc.embedder.conv2.bias", k_f32, {D});
    b.bind(w.enc_final_norm_w, "enc.final_norm.weight", k_f32, {D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // The layer count comes from the hyperparameters, so it is checked against the context before
    // blocks are bound from it.
    if (!catalog::layers_fit(ctx, k_caller, "stt.moonshine_streaming.encoder.n_layers", hp.enc_n_layers,
                             moonshine_decoder::k_encoder_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    if (!moonshine_decoder::bind_encoder_blocks(b, w.enc_blocks, hp.enc_n_layers, D, A, F)) return VELORA_ERR_GGUF_LOAD;
    b.bind(w.pos_emb_w, "adapter.pos_emb.weight", k_matrix, {D, P});
    // Bound only when the model has a projection; the adapter graph tests the same flag before
    // using this weight.
    if (hp.adapter_has_proj) b.bind(w.adapter_proj_w, "adapter.proj.weight", k_matrix, {D, U});
    b.bind(w.token_embd, "dec.token_embd.weight", k_matrix, {U, V});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", k_f32, {U});
    b.bind(w.lm_head, "dec.lm_head.weight", k_matrix, {U, V});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    if (!catalog::layers_fit(ctx, k_caller, "stt.moonshine_streaming.decoder.n_layers", hp.dec_n_layers,
                             moonshine_decoder::k_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    if (!moonshine_decoder::bind_decoder_blocks(b, w.dec_blocks, hp.dec_n_layers, U, Fd)) return VELORA_ERR_GGUF_LOAD;
    return VELORA_OK;
}

moonshine_decoder::DecoderWeights decoder_weights(const MoonshineStreamingWeights &w) {
    moonshine_decoder::DecoderWeights d;
    d.token_embd = w.token_embd;
    d.final_norm_w = w.dec_final_norm_w;
    d.head = w.lm_head;
    // This is a pointer into w, not a copy, so w must outlive the returned struct and stay where
    // it is.
    d.blocks = &w.dec_blocks;
    return d;
}

moonshine_decoder::DecoderConfig decoder_config(const MoonshineStreamingHParams &hp) {
    // The fields are filled by position, so this order must follow the declaration of
    // DecoderConfig.
    return moonshine_decoder::DecoderConfig{
        "moonshine_streaming",          hp.dec_n_layers,          hp.dec_d_model, hp.dec_n_heads,
        hp.pad_head_dim_to_multiple_of, hp.partial_rotary_factor, hp.rope_theta};
}

} // namespace moonshine_streaming
} // namespace velora
