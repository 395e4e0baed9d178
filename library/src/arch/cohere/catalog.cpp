/*
 * Binds the tensors of a loaded file to the model's weight handles and checks their shapes against
 * the hyper-parameters. Layer counts are tested first, then the encoder, the bridge between the
 * widths, the token embedding and the decoder stack are bound in turn. The binder remembers a
 * failed lookup, so several tensors can be requested before one check of its state. The embedding
 * is bound by hand, and its row count then sizes the output bias.
 */
#include "arch/cohere/catalog.h"

#include "catalog_binder.h"
#include "common/transformer_decoder/catalog.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace cohere {
namespace {

constexpr const char *k_caller = "cohere";
// The decoder tensors' names in the file.
const transformer_decoder::DecoderTensorNames k_decoder_names{
    "dec.blocks.%d.%s", "norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in", "ff.dense_out", "dec.final_norm"};

// The token embedding, looked up by name with any type; its width must be the decoder's and its
// rows the vocabulary's.
ggml_tensor *bind_embedding(ggml_context *ctx, const CohereHParams &hp) {
    ggml_tensor *t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (t == nullptr) {
        log_msg(VELORA_LOG_ERROR, "cohere: missing tensor \"dec.embed.token.weight\"");
        return nullptr;
    }
    if (t->ne[0] != hp.dec_hidden_size) {
        log_msg(VELORA_LOG_ERROR, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(t->ne[0]), static_cast<long long>(hp.dec_hidden_size));
        return nullptr;
    }
    // Rows are ne[1] in ggml's order, where ne[0] is the width of one row. The dimension test
    // rejects a tensor with further axes that the two size checks would not notice.
    if (t->ne[1] != hp.vocab_size || ggml_n_dims(t) > 2) {
        log_msg(VELORA_LOG_ERROR, "cohere: dec.embed.token.weight has %lld rows, the vocabulary %d pieces",
                static_cast<long long>(t->ne[1]), hp.vocab_size);
        return nullptr;
    }
    return t;
}

} // namespace

velora_status build_cohere_weights(ggml_context *ctx, const CohereHParams &hp, CohereWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const fastconformer::EncoderHParams enc = hp.encoder();
    // Tested before any binding, because these counts come from the file and drive the per-layer
    // lookups.
    if (!catalog::layers_fit(ctx, k_caller, "stt.cohere.encoder.n_layers", hp.enc_n_layers,
                             fastconformer::block_tensors(enc)) ||
        !catalog::layers_fit(ctx, k_caller, "stt.cohere.decoder.n_layers", hp.dec_n_layers,
                             transformer_decoder::k_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    if (velora_status st = fastconformer::bind_encoder_weights(ctx, enc, w.encoder, nullptr, k_caller)) return st;
    const int64_t d = hp.enc_d_model, h = hp.dec_hidden_size;
    catalog::Binder b(ctx, k_caller);
    // In ggml's order {d, h} is a matrix taking encoder rows of width d to decoder rows of width
    // h, so the bias has h entries.
    w.bridge_w = b.get("enc_dec_proj.weight", catalog::k_matrix, {d, h});
    w.bridge_b = b.get("enc_dec_proj.bias", catalog::k_f32, {h});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    w.token_embd = bind_embedding(ctx, hp);
    if (w.token_embd == nullptr) return VELORA_ERR_GGUF_LOAD;
    transformer_decoder::bind_decoder_stack(b, k_decoder_names,
                                            {h, hp.dec_inner_size, hp.dec_n_layers, hp.dec_max_seq_len}, w);
    // bind_embedding has already matched this row count to vocab_size, so the bias gets one entry
    // per vocabulary piece.
    w.head_b = b.get("head.bias", catalog::k_f32, {w.token_embd->ne[1]});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace cohere
} // namespace velora
