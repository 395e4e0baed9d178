/*
 * Finds the canary tensors in a ggml context by name, checks their shapes and stores the pointers
 * in CanaryWeights. The layer counts are checked first, then the encoder, the optional projection,
 * the embedding, the decoder stack and the head are bound in that order. One Binder serves the
 * projection, the decoder stack and the head, and its ok() is what turns a failed lookup into a
 * load error.
 */
#include "arch/canary/catalog.h"

#include "catalog_binder.h"
#include "common/transformer_decoder/catalog.h"
#include "log.h"

namespace velora {
namespace canary {
namespace {

constexpr const char *k_caller = "canary";
// The decoder tensors' names in the file.
const transformer_decoder::DecoderTensorNames k_decoder_names{"dec.layer.%d.%s", "norm1",    "norm2",   "norm3", "o",
                                                              "ffn.up",          "ffn.down", "dec.norm"};

// The token embedding, looked up by name with any type, [D, V].
ggml_tensor *bind_embedding(ggml_context *ctx, const CanaryHParams &hp) {
    ggml_tensor *t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (t == nullptr) {
        log_msg(VELORA_LOG_ERROR, "canary: missing tensor \"dec.embed.token.weight\"");
        return nullptr;
    }
    // ggml puts the fastest-varying dimension first, so each token's vector is contiguous. With
    // width 1024 and 5000 tokens, [1024, 5000] passes and the transposed [5000, 1024] is refused,
    // as is a tensor with a third dimension.
    if (t->ne[0] != hp.dec_d_model || t->ne[1] != hp.vocab_size || ggml_n_dims(t) > 2) {
        log_msg(VELORA_LOG_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                static_cast<long long>(hp.dec_d_model), static_cast<long long>(hp.vocab_size));
        return nullptr;
    }
    return t;
}

} // namespace

velora_status build_canary_weights(ggml_context *ctx, const CanaryHParams &hp, CanaryWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const fastconformer::EncoderHParams enc = hp.encoder();
    // Both layer counts come from the file, so they are held against the context before the
    // binding loops rely on them.
    if (!catalog::layers_fit(ctx, k_caller, "stt.canary.encoder.n_layers", enc.n_layers,
                             fastconformer::block_tensors(enc)) ||
        !catalog::layers_fit(ctx, k_caller, "stt.canary.decoder.n_layers", hp.dec_n_layers,
                             transformer_decoder::k_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    if (velora_status st = fastconformer::bind_encoder_weights(ctx, enc, w.encoder, nullptr, k_caller)) return st;
    const int64_t d = enc.d_model, D = hp.dec_d_model;
    catalog::Binder b(ctx, k_caller);
    // Without the flag both pointers stay NULL; build_encoder_graph tests the same flag before it
    // uses them.
    if (hp.encoder_decoder_proj) {
        w.proj_w = b.get("enc.proj.weight", catalog::k_matrix, {d, D});
        w.proj_b = b.get("enc.proj.bias", catalog::k_f32, {D});
        if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    }
    w.token_embd = bind_embedding(ctx, hp);
    if (w.token_embd == nullptr) return VELORA_ERR_GGUF_LOAD;
    transformer_decoder::bind_decoder_stack(b, k_decoder_names, {D, hp.dec_d_ff, hp.dec_n_layers, hp.dec_max_position},
                                            w);
    // Nothing is checked between the decoder stack and the head; the final ok() covers both.
    w.head_w = b.get("dec.head.weight", catalog::k_matrix, {D, hp.vocab_size});
    w.head_b = b.get("dec.head.bias", catalog::k_f32, {hp.vocab_size});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace canary
} // namespace velora
