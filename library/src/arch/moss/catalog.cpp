/*
 * Resolves the model's tensors by name into MossWeights, encoder first, then adaptor, then
 * decoder, stopping at the first group that fails. decoder_shape supplies both the decoder binding
 * and the graph view, so the sizes used at load are the sizes the graphs are built with.
 */
#include "arch/moss/catalog.h"

#include "catalog_binder.h"

namespace velora {
namespace moss {
namespace {

constexpr const char *k_caller = "moss";

} // namespace

whisper_encoder::EncoderNames encoder_names() {
    whisper_encoder::EncoderNames n;
    n.caller = k_caller;
    n.layers_key = "stt.moss.encoder.n_layers";
    n.final_norm = "enc.final_norm";
    n.frontend_tables = false;
    return n;
}

velora_status build_moss_weights(ggml_context *ctx, const MossHParams &hp, MossWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st =
            whisper_encoder::bind_encoder_weights(ctx, hp.enc, hp.frontend.n_fft, encoder_names(), w.encoder))
        return st;
    // ggml puts the input width first, so {A, H} is a map from A merged-frame values to H decoder
    // values.
    const int64_t A = hp.adaptor_input_dim, H = hp.dec_hidden;
    catalog::Binder b(ctx, k_caller);
    b.bind(w.adaptor.fc1_w, "adaptor.fc1.weight", catalog::k_matrix, {A, H});
    b.bind(w.adaptor.fc1_b, "adaptor.fc1.bias", catalog::k_f32, {H});
    b.bind(w.adaptor.fc2_w, "adaptor.fc2.weight", catalog::k_matrix, {H, H});
    b.bind(w.adaptor.fc2_b, "adaptor.fc2.bias", catalog::k_f32, {H});
    b.bind(w.adaptor.norm_out_w, "adaptor.norm_out.weight", catalog::k_f32, {H});
    b.bind(w.adaptor.norm_out_b, "adaptor.norm_out.bias", catalog::k_f32, {H});
    // One test covers the six binds above; on failure w may already be partly filled, so a caller
    // must not use it.
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    llm::DecoderBindOptions opts;
    opts.gate_up_line = "moss: ffn gate/up dtype mismatch at layer %d";
    return llm::bind_decoder(ctx, k_caller, "stt.moss.decoder.n_layers", "dec.blocks.%d.", decoder_shape(hp), opts,
                             w.token_embd, w.dec_blocks, w.output_norm);
}

llm::DecoderShape decoder_shape(const MossHParams &hp) { return llm::record_shape(hp); }

llm::DecoderView decoder_view(const MossWeights &w, const MossHParams &hp) {
    return llm::tied_decoder_view(w.token_embd, w.dec_blocks, w.output_norm, decoder_shape(hp));
}

} // namespace moss
} // namespace velora
