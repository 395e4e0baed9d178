/*
 * Binds named tensors to the weight slots and derives the decoder's shape and view from the
 * hyperparameters.
 */
#include "arch/canary_qwen/catalog.h"

#include "catalog_binder.h"

namespace velora {
namespace canary_qwen {
namespace {

constexpr const char *k_caller = "canary_qwen";

} // namespace

velora_status build_canary_qwen_weights(ggml_context *ctx, const CanaryQwenHParams &hp, CanaryQwenWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const fastconformer::EncoderHParams &e = hp.encoder;
    // The layer count comes from the file, so it is checked before any encoder block is bound from
    // it.
    if (!catalog::layers_fit(ctx, k_caller, "stt.canary_qwen.encoder.n_layers", e.n_layers,
                             fastconformer::block_tensors(e)))
        return VELORA_ERR_GGUF_LOAD;
    if (velora_status st = fastconformer::bind_encoder_weights(ctx, e, w.encoder, nullptr, k_caller)) return st;
    catalog::Binder b(ctx, k_caller);
    // ggml lists the row length first, so the projection takes d_model inputs to
    // perception_output_dim outputs.
    b.bind(w.proj_w, "enc.proj.weight", catalog::k_matrix, {e.d_model, hp.perception_output_dim});
    b.bind(w.proj_b, "enc.proj.bias", catalog::k_f32, {hp.perception_output_dim});
    // One check covers both bindings above, since the binder keeps the failure. The decoder is
    // bound only after the encoder and the projection have succeeded.
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    return llm::bind_decoder(ctx, k_caller, "stt.canary_qwen.decoder.n_layers", "dec.blocks.%d.", decoder_shape(hp),
                             w.token_embd, w.dec_blocks, w.output_norm);
}

llm::DecoderShape decoder_shape(const CanaryQwenHParams &hp) { return llm::record_shape(hp); }

llm::DecoderView decoder_view(const CanaryQwenWeights &w, const CanaryQwenHParams &hp) {
    return llm::tied_decoder_view(w.token_embd, w.dec_blocks, w.output_norm, decoder_shape(hp));
}

} // namespace canary_qwen
} // namespace velora
