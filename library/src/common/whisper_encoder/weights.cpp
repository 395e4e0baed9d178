/*
 * Looks up the encoder's tensors by name, checks them against shapes derived from the
 * hyper-parameters and stores the handles. One Binder carries the outcome through the whole run,
 * so the code tests it at a few points and not after each bind. The fixed tensors come first, then
 * the layer count is checked, then the blocks are bound one layer at a time.
 */
#include "common/whisper_encoder/weights.h"

#include <string>

#include "catalog_binder.h"

namespace velora {
namespace whisper_encoder {
namespace {

using catalog::Binder;
using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

// Tensors per block: 9 for attention and its norm (the key has no bias) plus the 6 that
// bind_feed_forward binds. It must follow any change to the rows bound per layer.
constexpr int64_t k_block_tensors = 15;

} // namespace

void bind_feed_forward(Binder &b, const char *part, int layer, int64_t D, int64_t F, FeedForwardWeights &k) {
    // The %d stays in the pattern for bind_layer to fill with the layer: "enc" gives
    // "enc.blocks.%d.ffn.fc1.weight".
    const std::string p = std::string(part) + ".blocks.%d.";
    b.bind_layer(k.ffn_norm_w, (p + "norm_ffn.weight").c_str(), layer, k_f32, {D});
    b.bind_layer(k.ffn_norm_b, (p + "norm_ffn.bias").c_str(), layer, k_f32, {D});
    // Shapes are in ggml order, input size first: fc1 widens D to F and fc2 brings F back to D.
    b.bind_layer(k.fc1_w, (p + "ffn.fc1.weight").c_str(), layer, k_matrix, {D, F});
    b.bind_layer(k.fc1_b, (p + "ffn.fc1.bias").c_str(), layer, k_f32, {F});
    b.bind_layer(k.fc2_w, (p + "ffn.fc2.weight").c_str(), layer, k_matrix, {F, D});
    b.bind_layer(k.fc2_b, (p + "ffn.fc2.bias").c_str(), layer, k_f32, {D});
}

velora_status bind_encoder_weights(ggml_context *ctx, const EncoderHParams &hp, int32_t n_fft,
                                   const EncoderNames &names, EncoderWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t D = hp.d_model, F = hp.ffn_dim, M = hp.num_mel_bins;
    const int64_t N = n_fft, P = hp.max_source_positions;
    const std::string final_w = std::string(names.final_norm) + ".weight";
    const std::string final_b = std::string(names.final_norm) + ".bias";
    Binder b(ctx, names.caller);
    if (names.frontend_tables) {
        // A real spectrum of N points has N / 2 + 1 bins, so an n_fft of 400 gives rows of 201.
        b.bind(w.mel_filterbank, "frontend.mel_filterbank", k_f32, {N / 2 + 1, M});
        b.bind(w.window, "frontend.window", k_f32, {N});
    }
    b.bind(w.conv0_w, "enc.conv.0.weight", k_conv, {3, M, D});
    b.bind(w.conv0_b, "enc.conv.0.bias", k_f32, {D});
    b.bind(w.conv1_w, "enc.conv.1.weight", k_conv, {3, D, D});
    b.bind(w.conv1_b, "enc.conv.1.bias", k_f32, {D});
    b.bind(w.enc_pos_emb, "enc.pos_emb.weight", k_f32, {D, P});
    b.bind(w.enc_final_norm_w, final_w.c_str(), k_f32, {D});
    b.bind(w.enc_final_norm_b, final_b.c_str(), k_f32, {D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // Has to precede the assign below, because n_layers sizes the vector there.
    if (!catalog::layers_fit(ctx, names.caller, names.layers_key, hp.n_layers, k_block_tensors))
        return VELORA_ERR_GGUF_LOAD;

    w.enc_blocks.assign(static_cast<size_t>(hp.n_layers), EncoderBlock{});
    // Ends early once a bind has failed. Later blocks then keep their null handles, so w is usable
    // only after VELORA_OK.
    for (int i = 0; i < hp.n_layers && b.ok(); ++i) {
        EncoderBlock &k = w.enc_blocks[static_cast<size_t>(i)];
        b.bind_layer(k.attn_norm_w, "enc.blocks.%d.norm_attn.weight", i, k_f32, {D});
        b.bind_layer(k.attn_norm_b, "enc.blocks.%d.norm_attn.bias", i, k_f32, {D});
        b.bind_layer(k.attn_q_w, "enc.blocks.%d.attn.q.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_q_b, "enc.blocks.%d.attn.q.bias", i, k_f32, {D});
        b.bind_layer(k.attn_k_w, "enc.blocks.%d.attn.k.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_v_w, "enc.blocks.%d.attn.v.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_v_b, "enc.blocks.%d.attn.v.bias", i, k_f32, {D});
        b.bind_layer(k.attn_out_w, "enc.blocks.%d.attn.out.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_out_b, "enc.blocks.%d.attn.out.bias", i, k_f32, {D});
        // An EncoderBlock derives from FeedForwardWeights, so the shared binder fills that part of
        // it in place.
        bind_feed_forward(b, "enc", i, D, F, k);
    }
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace whisper_encoder
} // namespace velora
