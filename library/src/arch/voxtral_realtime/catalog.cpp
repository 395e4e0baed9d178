/*
 * Binds the model's tensors by name, type and shape, and builds the decoder views that the graphs
 * read. build_weights goes from the encoder through the projector to the decoder and stops at the
 * first failure, so a Weights it refused may be partly filled. The views share those handles and
 * may swap each layer's feed-forward norm for a delay-folded one. decoder_shape feeds both binding
 * and viewing, which keeps the two in agreement.
 */
#include "arch/voxtral_realtime/catalog.h"

#include "catalog_binder.h"
#include "log.h"

namespace velora {
namespace voxtral_realtime {
namespace {

using catalog::Binder;
using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

constexpr const char *k_caller = "voxtral_realtime";
// Must equal the number of binds in bind_encoder_block; the layer-count check relies on it.
constexpr int64_t k_encoder_block_tensors = 13;

// Shapes list the input size first. H is heads x head size and need not equal D: 32 heads of 64
// give 2048 beside a D of 1280, so q, k and v map D to H and out maps back. The key projection has
// no bias.
void bind_encoder_block(Binder &b, EncBlock &k, int i, const HParams &hp) {
    const int64_t D = hp.enc_d_model, H = int64_t{hp.enc_n_heads} * hp.enc_head_dim, F = hp.enc_ffn_dim;
    b.bind_layer(k.norm_attn, "enc.blocks.%d.norm_attn.weight", i, k_f32, {D});
    b.bind_layer(k.q_w, "enc.blocks.%d.attn.q.weight", i, k_matrix, {D, H});
    b.bind_layer(k.q_b, "enc.blocks.%d.attn.q.bias", i, k_f32, {H});
    b.bind_layer(k.k_w, "enc.blocks.%d.attn.k.weight", i, k_matrix, {D, H});
    b.bind_layer(k.v_w, "enc.blocks.%d.attn.v.weight", i, k_matrix, {D, H});
    b.bind_layer(k.v_b, "enc.blocks.%d.attn.v.bias", i, k_f32, {H});
    b.bind_layer(k.out_w, "enc.blocks.%d.attn.out.weight", i, k_matrix, {H, D});
    b.bind_layer(k.out_b, "enc.blocks.%d.attn.out.bias", i, k_f32, {D});
    b.bind_layer(k.norm_ffn, "enc.blocks.%d.norm_ffn.weight", i, k_f32, {D});
    b.bind_layer(k.gate, "enc.blocks.%d.ffn.gate.weight", i, k_matrix, {D, F});
    b.bind_layer(k.up, "enc.blocks.%d.ffn.up.weight", i, k_matrix, {D, F});
    b.bind_layer(k.down_w, "enc.blocks.%d.ffn.down.weight", i, k_matrix, {F, D});
    b.bind_layer(k.down_b, "enc.blocks.%d.ffn.down.bias", i, k_f32, {D});
}

} // namespace

llm::DecoderShape decoder_shape(const HParams &hp) {
    // hidden, intermediate, heads, kv heads, head size, vocabulary, layers, rotary length, epsilon, rotary base
    llm::DecoderShape s{hp.dec.hidden,       hp.dec.intermediate, hp.dec.n_heads,  hp.dec.n_kv_heads,
                        hp.dec.head_dim,     hp.vocab_size,       hp.dec.n_layers, hp.dec_max_positions,
                        hp.dec_rms_norm_eps, hp.dec_rope_theta};
    s.qk_norm = false; // the blocks carry no query/key norms
    return s;
}

velora_status build_weights(ggml_context *ctx, const HParams &hp, Weights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins, H = hp.dec.hidden;
    Binder b(ctx, k_caller);
    b.bind(w.conv0_w, "enc.conv.0.weight", k_conv, {3, M, D});
    b.bind(w.conv0_b, "enc.conv.0.bias", k_f32, {D});
    b.bind(w.conv1_w, "enc.conv.1.weight", k_conv, {3, D, D});
    b.bind(w.conv1_b, "enc.conv.1.bias", k_f32, {D});
    b.bind(w.enc_final_norm, "enc.final_norm.weight", k_f32, {D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // The layer count comes from the file, so it is checked before it sizes enc_blocks and drives
    // the loop.
    if (!catalog::layers_fit(ctx, k_caller, "stt.voxtral_realtime.encoder.n_layers", hp.enc_n_layers,
                             k_encoder_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        EncBlock &k = w.enc_blocks[static_cast<size_t>(i)];
        bind_encoder_block(b, k, i, hp);
        // Checked in each layer because the type comparison below dereferences gate and up, which
        // a failed bind may leave NULL.
        if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
        // Each of the two passes k_matrix on its own, which does not make their types equal.
        if (k.gate->type != k.up->type) {
            log_msg(VELORA_LOG_ERROR, "voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
            return VELORA_ERR_GGUF_LOAD;
        }
    }
    b.bind(w.proj_1, "proj.linear_1.weight", k_matrix, {hp.proj_input_dim, H});
    b.bind(w.proj_2, "proj.linear_2.weight", k_matrix, {H, H});
    b.bind(w.token_embd, "dec.token_embd.weight", k_matrix, {H, hp.vocab_size});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // The kit's decoder blocks without query/key norms, each followed by its delay-scale network.
    const int64_t A = hp.ada_hidden;
    w.dec_ada.clear(); // grown layer by layer, once the kit has checked the layer count
    llm::DecoderBindOptions opts;
    // Already bound above; the kit only receives the handle.
    opts.bind_token_embd = false;
    opts.gate_up_line = "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d";
    // Called by the kit for each layer, inside bind_decoder, so the captured references are still
    // alive.
    opts.layer_extras = [&](Binder &lb, int i) {
        // Growing to i + 1 makes back() the entry of layer i, provided the layers arrive in
        // ascending order. The reference a must not outlive this call, since the next resize may
        // move the entries.
        w.dec_ada.resize(static_cast<size_t>(i) + 1);
        AdaBlock &a = w.dec_ada.back();
        lb.bind_layer(a.ada_1, "dec.blocks.%d.ada.linear_1.weight", i, k_matrix, {H, A});
        lb.bind_layer(a.ada_2, "dec.blocks.%d.ada.linear_2.weight", i, k_matrix, {A, H});
    };
    if (velora_status st = llm::bind_decoder(ctx, k_caller, "stt.voxtral_realtime.decoder.n_layers", "dec.blocks.%d.",
                                             decoder_shape(hp), opts, w.token_embd, w.dec_blocks, w.output_norm))
        return st;
    // Holds half as many frequencies as the embedding has dimensions: 1536 for an embedding of
    // 3072.
    b.bind(w.time_inv_freq, "dec.time_embed.inv_freq", k_f32, {hp.time_embed_dim / 2});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

// The replacement views are created in ctx, so the result is usable only while ctx lives. Without
// scales or ctx the blocks keep the norms they were bound with.
llm::DecoderView decoder_view(ggml_context *ctx, const Weights &w, const HParams &hp, ggml_tensor *scales) {
    llm::DecoderView v = llm::tied_decoder_view(w.token_embd, w.dec_blocks, w.output_norm, decoder_shape(hp));
    const int64_t H = hp.dec.hidden;
    if (scales != nullptr && ctx != nullptr)
        for (size_t i = 0; i < v.blocks.size(); ++i)
            v.blocks[i].ffn_norm = ggml_view_1d(ctx, scales, H, i * static_cast<size_t>(H) * sizeof(float));
    return v;
}

llm::DecoderView decoder_view(const Weights &w, const HParams &hp, const std::vector<ggml_tensor *> &ffn_norms) {
    // With no scales given, the other overload creates no views, so a NULL context is fine here.
    llm::DecoderView v = decoder_view(nullptr, w, hp, nullptr);
    // Bounded by both lengths: layers past the end of a shorter list keep their own norm.
    for (size_t i = 0; i < v.blocks.size() && i < ffn_norms.size(); ++i)
        v.blocks[i].ffn_norm = ffn_norms[i];
    return v;
}

} // namespace voxtral_realtime
} // namespace velora
