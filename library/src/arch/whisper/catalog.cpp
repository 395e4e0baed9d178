/*
 * Ties the whisper tensors in a ggml context to the fields of WhisperWeights, with the expected
 * shape and type class for each decoder tensor named here. The encoder is bound first through the
 * shared whisper_encoder code, then the decoder's embeddings and final norm, then its layers. A
 * failure at any stage ends the build with an error status.
 */
#include "arch/whisper/catalog.h"

#include <cstdio>

#include "catalog_binder.h"
#include "log.h"
#include "weights.h"

namespace velora {
namespace whisper {
namespace {

using catalog::Binder;
using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

constexpr const char *k_caller = "whisper";

// Tensors per decoder layer: the loop below binds 18 by name and leaves the rest to
// bind_feed_forward.
constexpr int64_t k_decoder_block_tensors = 24;

} // namespace

// Kept as its own function so the encoder can be bound without the decoder.
velora_status build_whisper_encoder_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w) {
    return whisper_encoder::bind_encoder_weights(ctx, hp.encoder, hp.frontend.n_fft, whisper_encoder::EncoderNames{},
                                                 w);
}

velora_status build_whisper_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w) {
    const velora_status st = build_whisper_encoder_weights(ctx, hp, w);
    if (st != VELORA_OK) return st;
    // Shapes follow ggml's order, innermost dimension first, so {D, V} is V rows of D values.
    const int64_t D = hp.decoder.d_model, F = hp.decoder.ffn_dim, V = hp.decoder.vocab_size;
    const int64_t P = hp.decoder.max_target_positions;
    Binder b(ctx, k_caller);
    b.bind(w.dec_token_embd, "dec.token_embd.weight", k_matrix, {D, V});
    b.bind(w.dec_pos_emb, "dec.pos_emb.weight", k_f32, {D, P});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", k_f32, {D});
    b.bind(w.dec_final_norm_b, "dec.final_norm.bias", k_f32, {D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // Runs before the block vector is sized, so a layer count that it refuses never reaches that
    // allocation.
    if (!catalog::layers_fit(ctx, k_caller, "stt.whisper.decoder.n_layers", hp.decoder.n_layers,
                             k_decoder_block_tensors))
        return VELORA_ERR_GGUF_LOAD;

    w.dec_blocks.assign(static_cast<size_t>(hp.decoder.n_layers), WhisperDecBlock{});
    // Checking the binder in the condition stops the loop after the first layer with a failed
    // binding.
    for (int i = 0; i < hp.decoder.n_layers && b.ok(); ++i) {
        WhisperDecBlock &k = w.dec_blocks[static_cast<size_t>(i)];
        b.bind_layer(k.self_norm_w, "dec.blocks.%d.norm_self.weight", i, k_f32, {D});
        b.bind_layer(k.self_norm_b, "dec.blocks.%d.norm_self.bias", i, k_f32, {D});
        b.bind_layer(k.self_q_w, "dec.blocks.%d.self_attn.q.weight", i, k_matrix, {D, D});
        b.bind_layer(k.self_k_w, "dec.blocks.%d.self_attn.k.weight", i, k_matrix, {D, D});
        b.bind_layer(k.self_v_w, "dec.blocks.%d.self_attn.v.weight", i, k_matrix, {D, D});
        b.bind_layer(k.self_out_w, "dec.blocks.%d.self_attn.out.weight", i, k_matrix, {D, D});
        // Whisper's key projection has no bias, so q, v and out are bound with one and k is not.
        // The same holds for cross-attention below.
        b.bind_layer(k.self_q_b, "dec.blocks.%d.self_attn.q.bias", i, k_f32, {D});
        b.bind_layer(k.self_v_b, "dec.blocks.%d.self_attn.v.bias", i, k_f32, {D});
        b.bind_layer(k.self_out_b, "dec.blocks.%d.self_attn.out.bias", i, k_f32, {D});
        b.bind_layer(k.cross_norm_w, "dec.blocks.%d.norm_cross.weight", i, k_f32, {D});
        b.bind_layer(k.cross_norm_b, "dec.blocks.%d.norm_cross.bias", i, k_f32, {D});
        b.bind_layer(k.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", i, k_matrix, {D, D});
        b.bind_layer(k.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", i, k_matrix, {D, D});
        b.bind_layer(k.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", i, k_matrix, {D, D});
        b.bind_layer(k.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", i, k_matrix, {D, D});
        b.bind_layer(k.cross_q_b, "dec.blocks.%d.cross_attn.q.bias", i, k_f32, {D});
        b.bind_layer(k.cross_v_b, "dec.blocks.%d.cross_attn.v.bias", i, k_f32, {D});
        b.bind_layer(k.cross_out_b, "dec.blocks.%d.cross_attn.out.bias", i, k_f32, {D});
        whisper_encoder::bind_feed_forward(b, "dec", i, D, F, k);
    }
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace whisper
} // namespace velora
