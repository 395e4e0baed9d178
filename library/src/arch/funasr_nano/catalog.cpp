/*
 * Points the fields of the weight record at the tensors of a ggml context, in the order encoder,
 * adaptor, decoder, and stops at the first part that is refused. A failure can leave the record
 * partly filled, so it may be used only after VELORA_OK. The decoder's geometry comes from one
 * conversion of the hyper-parameters, shared by the binding and by the view the graphs read, so
 * the two cannot disagree.
 */
#include "arch/funasr_nano/catalog.h"

#include "catalog_binder.h"

namespace velora {
namespace funasr_nano {
using catalog::k_f32;
using catalog::k_matrix;

velora_status load_enc_block(ggml_context *ctx, const char *prefix, int64_t d_in, int64_t d_model, int64_t d_ff,
                             int64_t kernel_size, EncBlock &block) {
    return sanm_encoder::load_block(ctx, k_family, prefix, d_in, d_model, d_ff, kernel_size, block);
}

llm::DecoderShape decoder_shape(const FunAsrNanoHParams &hp) {
    llm::DecoderShape s;
    s.hidden = hp.dec.hidden_size;
    s.intermediate = hp.dec.intermediate_size;
    s.n_heads = hp.dec.n_heads;
    s.n_kv_heads = hp.dec.n_kv_heads;
    s.head_dim = hp.dec.head_dim;
    s.vocab = hp.dec.vocab_size;
    s.n_layers = hp.dec.n_layers;
    s.max_positions = hp.dec.max_position_embeddings;
    s.rms_eps = hp.dec.rms_norm_eps;
    s.rope_theta = hp.dec.rope_theta;
    return s;
}

velora_status build_funasr_nano_weights(ggml_context *ctx, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const AdaptorHParams &a = hp.adaptor;
    catalog::Binder b(ctx, k_family);
    if (!sanm_encoder::bind_encoder(b, ctx, k_family, hp.enc, w.encoder)) return VELORA_ERR_GGUF_LOAD;
    b.bind(w.linear1_w, "adaptor.linear1.weight", k_matrix, {a.encoder_dim, a.pre_ffn_dim});
    b.bind(w.linear1_b, "adaptor.linear1.bias", k_f32, {a.pre_ffn_dim});
    b.bind(w.linear2_w, "adaptor.linear2.weight", k_matrix, {a.pre_ffn_dim, a.llm_dim});
    b.bind(w.linear2_b, "adaptor.linear2.bias", k_f32, {a.llm_dim});
    // Ahead of the vector's sizing, so that a block count the context cannot back is refused
    // before memory is taken for it.
    if (!b.ok() || !catalog::layers_fit(ctx, k_family, "adaptor.n_blocks", a.n_blocks, k_transformer_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    // Replaces whatever the vector held, so each block starts with null tensors.
    w.adaptor_blocks.assign(static_cast<size_t>(a.n_blocks), AdaptorBlock{});
    // The loop ends at the first block with a refused tensor; the check after it turns that into
    // the load error.
    for (int i = 0; i < a.n_blocks && b.ok(); ++i)
        bind_transformer_block(b, "adaptor.blocks.%d", i, a.llm_dim, a.block_ffn_dim,
                               w.adaptor_blocks[static_cast<size_t>(i)]);
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // Reached only with the encoder and adaptor bound; the decoder's status is passed on as it is.
    return llm::bind_decoder(ctx, k_family, "decoder.n_layers", "dec.layers.%d.", decoder_shape(hp), w.token_embd,
                             w.dec_blocks, w.output_norm);
}

llm::DecoderView decoder_view(const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp) {
    return llm::tied_decoder_view(w.token_embd, w.dec_blocks, w.output_norm, decoder_shape(hp));
}

} // namespace funasr_nano
} // namespace velora
