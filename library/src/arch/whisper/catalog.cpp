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

constexpr int64_t k_encoder_block_tensors = 15;
constexpr int64_t k_decoder_block_tensors = 24;

} // namespace

velora_status build_whisper_encoder_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t D = hp.encoder.d_model, F = hp.encoder.ffn_dim, M = hp.encoder.num_mel_bins;
    const int64_t N = hp.frontend.n_fft, P = hp.encoder.max_source_positions;
    Binder b(ctx, k_caller);
    b.bind(w.mel_filterbank, "frontend.mel_filterbank", k_f32, {N / 2 + 1, M});
    b.bind(w.window, "frontend.window", k_f32, {N});
    b.bind(w.conv0_w, "enc.conv.0.weight", k_conv, {3, M, D});
    b.bind(w.conv0_b, "enc.conv.0.bias", k_f32, {D});
    b.bind(w.conv1_w, "enc.conv.1.weight", k_conv, {3, D, D});
    b.bind(w.conv1_b, "enc.conv.1.bias", k_f32, {D});
    b.bind(w.enc_pos_emb, "enc.pos_emb.weight", k_f32, {D, P});
    b.bind(w.enc_final_norm_w, "enc.final_norm.weight", k_f32, {D});
    b.bind(w.enc_final_norm_b, "enc.final_norm.bias", k_f32, {D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    if (!catalog::layers_fit(ctx, k_caller, "stt.whisper.encoder.n_layers", hp.encoder.n_layers,
                             k_encoder_block_tensors))
        return VELORA_ERR_GGUF_LOAD;

    w.enc_blocks.assign(static_cast<size_t>(hp.encoder.n_layers), WhisperEncBlock{});
    for (int i = 0; i < hp.encoder.n_layers && b.ok(); ++i) {
        WhisperEncBlock &k = w.enc_blocks[static_cast<size_t>(i)];
        b.bind_layer(k.attn_norm_w, "enc.blocks.%d.norm_attn.weight", i, k_f32, {D});
        b.bind_layer(k.attn_norm_b, "enc.blocks.%d.norm_attn.bias", i, k_f32, {D});
        b.bind_layer(k.attn_q_w, "enc.blocks.%d.attn.q.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_q_b, "enc.blocks.%d.attn.q.bias", i, k_f32, {D});
        b.bind_layer(k.attn_k_w, "enc.blocks.%d.attn.k.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_v_w, "enc.blocks.%d.attn.v.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_v_b, "enc.blocks.%d.attn.v.bias", i, k_f32, {D});
        b.bind_layer(k.attn_out_w, "enc.blocks.%d.attn.out.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_out_b, "enc.blocks.%d.attn.out.bias", i, k_f32, {D});
        b.bind_layer(k.ffn_norm_w, "enc.blocks.%d.norm_ffn.weight", i, k_f32, {D});
        b.bind_layer(k.ffn_norm_b, "enc.blocks.%d.norm_ffn.bias", i, k_f32, {D});
        b.bind_layer(k.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, k_matrix, {D, F});
        b.bind_layer(k.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, k_f32, {F});
        b.bind_layer(k.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, k_matrix, {F, D});
        b.bind_layer(k.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, k_f32, {D});
    }
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

velora_status build_whisper_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w) {
    const velora_status st = build_whisper_encoder_weights(ctx, hp, w);
    if (st != VELORA_OK) return st;
    const int64_t D = hp.decoder.d_model, F = hp.decoder.ffn_dim, V = hp.decoder.vocab_size;
    const int64_t P = hp.decoder.max_target_positions;
    Binder b(ctx, k_caller);
    b.bind(w.dec_token_embd, "dec.token_embd.weight", k_matrix, {D, V});
    b.bind(w.dec_pos_emb, "dec.pos_emb.weight", k_f32, {D, P});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", k_f32, {D});
    b.bind(w.dec_final_norm_b, "dec.final_norm.bias", k_f32, {D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    if (!catalog::layers_fit(ctx, k_caller, "stt.whisper.decoder.n_layers", hp.decoder.n_layers,
                             k_decoder_block_tensors))
        return VELORA_ERR_GGUF_LOAD;

    w.dec_blocks.assign(static_cast<size_t>(hp.decoder.n_layers), WhisperDecBlock{});
    for (int i = 0; i < hp.decoder.n_layers && b.ok(); ++i) {
        WhisperDecBlock &k = w.dec_blocks[static_cast<size_t>(i)];
        b.bind_layer(k.self_norm_w, "dec.blocks.%d.norm_self.weight", i, k_f32, {D});
        b.bind_layer(k.self_norm_b, "dec.blocks.%d.norm_self.bias", i, k_f32, {D});
        b.bind_layer(k.self_q_w, "dec.blocks.%d.self_attn.q.weight", i, k_matrix, {D, D});
        b.bind_layer(k.self_k_w, "dec.blocks.%d.self_attn.k.weight", i, k_matrix, {D, D});
        b.bind_layer(k.self_v_w, "dec.blocks.%d.self_attn.v.weight", i, k_matrix, {D, D});
        b.bind_layer(k.self_out_w, "dec.blocks.%d.self_attn.out.weight", i, k_matrix, {D, D});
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
        b.bind_layer(k.ffn_norm_w, "dec.blocks.%d.norm_ffn.weight", i, k_f32, {D});
        b.bind_layer(k.ffn_norm_b, "dec.blocks.%d.norm_ffn.bias", i, k_f32, {D});
        b.bind_layer(k.fc1_w, "dec.blocks.%d.ffn.fc1.weight", i, k_matrix, {D, F});
        b.bind_layer(k.fc1_b, "dec.blocks.%d.ffn.fc1.bias", i, k_f32, {F});
        b.bind_layer(k.fc2_w, "dec.blocks.%d.ffn.fc2.weight", i, k_matrix, {F, D});
        b.bind_layer(k.fc2_b, "dec.blocks.%d.ffn.fc2.bias", i, k_f32, {D});
    }
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace whisper
} // namespace velora
