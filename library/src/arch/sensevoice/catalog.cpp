/*
 * Lists the sensevoice weight tensors by name, type and shape and binds each to its field in
 * SenseVoiceWeights. The frontend vectors and prefix table come first, then the shared SAN-M code
 * binds the encoder, and the CTC head follows. A refused tensor ends in a load error.
 */
#include "arch/sensevoice/catalog.h"

#include "catalog_binder.h"
#include "log.h"

namespace velora {
namespace sensevoice {

using catalog::k_f32;
using catalog::k_matrix;

velora_status load_block(ggml_context *ctx, const char *prefix, int64_t d_in, int64_t d_model, int64_t d_ff,
                         int64_t kernel_size, SenseVoiceBlock &block) {
    return sanm_encoder::load_block(ctx, k_family, prefix, d_in, d_model, d_ff, kernel_size, block);
}

velora_status build_sensevoice_weights(ggml_context *ctx, const SenseVoiceHParams &hp, SenseVoiceWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // The vocabulary size is a dimension of both CTC tensors, so the tokenizer has to be loaded
    // before this runs.
    if (hp.vocab_size <= 0) {
        log_msg(VELORA_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                hp.vocab_size);
        return VELORA_ERR_GGUF_LOAD;
    }
    const int64_t d_in = hp.enc.d_input;
    catalog::Binder b(ctx, k_family);
    b.bind(w.cmvn_shift, "frontend.cmvn.shift", k_f32, {d_in});
    b.bind(w.cmvn_scale, "frontend.cmvn.scale", k_f32, {d_in});
    b.bind(w.prefix_table, "enc.embed.weight", k_f32, {d_in, k_prefix_table_rows});
    // The binder's state is tested before the encoder is bound and again at the end, instead of
    // after each bind.
    if (!b.ok() || !sanm_encoder::bind_encoder(b, ctx, k_family, hp.enc, w.encoder)) return VELORA_ERR_GGUF_LOAD;
    b.bind(w.ctc_w, "ctc.head.weight", k_matrix, {hp.enc.d_model, hp.vocab_size});
    b.bind(w.ctc_b, "ctc.head.bias", k_f32, {hp.vocab_size});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace sensevoice
} // namespace velora
