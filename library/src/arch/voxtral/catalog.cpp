/*
 * Binds the voxtral tensors to the weight record and describes the decoder to the shared graph
 * code. The encoder comes first, then the projector, embedding and output head, then the decoder
 * blocks; a failure ends the sequence.
 */
#include "arch/voxtral/catalog.h"

#include "catalog_binder.h"
#include "metadata.h"

namespace velora {
namespace voxtral {
namespace {

using catalog::Binder;
using catalog::k_matrix;

constexpr const char *k_caller = "voxtral";

} // namespace

whisper_encoder::EncoderNames encoder_names() {
    whisper_encoder::EncoderNames n;
    n.caller = k_caller;
    n.layers_key = "stt.voxtral.encoder.n_layers";
    n.final_norm = "enc.ln_post";
    n.frontend_tables = false; // optional here, read by the front end itself
    return n;
}

velora_status build_voxtral_weights(ggml_context *ctx, const VoxtralHParams &hp, VoxtralWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st =
            whisper_encoder::bind_encoder_weights(ctx, hp.enc, hp.frontend.n_fft, encoder_names(), w.enc))
        return st;
    const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size;
    Binder b(ctx, k_caller);
    // The input width is d_model x downsample, as validated when the hyperparameters were read:
    // 1280 x 4 gives 5120.
    b.bind(w.proj1_w, "proj.linear_1.weight", k_matrix, {hp.proj_input_dim, H});
    b.bind(w.proj2_w, "proj.linear_2.weight", k_matrix, {H, H});
    b.bind(w.token_embd, "dec.token_embd.weight", k_matrix, {H, V});
    b.bind(w.output, "dec.output.weight", k_matrix, {H, V});
    // One check covers the four binds above.
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    llm::DecoderBindOptions opts;
    // The embedding is already bound above, so the kit is told not to bind it again and receives
    // the pointer instead.
    opts.bind_token_embd = false;
    return llm::bind_decoder(ctx, k_caller, "stt.voxtral.decoder.n_layers", "dec.blocks.%d.", decoder_shape(hp), opts,
                             w.token_embd, w.dec_blocks, w.output_norm);
}

llm::DecoderShape decoder_shape(const VoxtralHParams &hp) { return llm::record_shape(hp, false); }

llm::DecoderView decoder_view(const VoxtralWeights &w, const VoxtralHParams &hp) {
    llm::DecoderView v = llm::tied_decoder_view(w.token_embd, w.dec_blocks, w.output_norm, decoder_shape(hp));
    // Replaces whatever head the tied view carries with the model's own output matrix.
    v.output = w.output;
    return v;
}

} // namespace voxtral
} // namespace velora
