#include "arch/canary/catalog.h"

#include "catalog_binder.h"
#include "log.h"

namespace velora {
namespace canary {
namespace {

constexpr const char *k_caller = "canary";
// Tensors of one decoder block: three norms, eight projections and two feed-forward products, each
// with its bias.
constexpr int64_t k_dec_block_tensors = 26;

void bind_decoder_block(catalog::Binder &b, const CanaryHParams &hp, int i, CanaryDecBlock &k) {
    const int64_t D = hp.dec_d_model, F = hp.dec_d_ff;
    const char *x = "dec.layer.%d.%s";
    auto vec = [&](const char *s, int64_t n) { return b.get_layer(catalog::k_f32, {n}, x, i, s); };
    auto lin = [&](const char *s, int64_t in, int64_t out) {
        return b.get_layer(catalog::k_matrix, {in, out}, x, i, s);
    };
    k.norm_self_w = vec("norm1.weight", D);
    k.norm_self_b = vec("norm1.bias", D);
    k.self_q_w = lin("self_attn.q.weight", D, D);
    k.self_q_b = vec("self_attn.q.bias", D);
    k.self_k_w = lin("self_attn.k.weight", D, D);
    k.self_k_b = vec("self_attn.k.bias", D);
    k.self_v_w = lin("self_attn.v.weight", D, D);
    k.self_v_b = vec("self_attn.v.bias", D);
    k.self_out_w = lin("self_attn.o.weight", D, D);
    k.self_out_b = vec("self_attn.o.bias", D);
    k.norm_cross_w = vec("norm2.weight", D);
    k.norm_cross_b = vec("norm2.bias", D);
    k.cross_q_w = lin("cross_attn.q.weight", D, D);
    k.cross_q_b = vec("cross_attn.q.bias", D);
    k.cross_k_w = lin("cross_attn.k.weight", D, D);
    k.cross_k_b = vec("cross_attn.k.bias", D);
    k.cross_v_w = lin("cross_attn.v.weight", D, D);
    k.cross_v_b = vec("cross_attn.v.bias", D);
    k.cross_out_w = lin("cross_attn.o.weight", D, D);
    k.cross_out_b = vec("cross_attn.o.bias", D);
    k.norm_ff_w = vec("norm3.weight", D);
    k.norm_ff_b = vec("norm3.bias", D);
    k.ff_in_w = lin("ffn.up.weight", D, F);
    k.ff_in_b = vec("ffn.up.bias", F);
    k.ff_out_w = lin("ffn.down.weight", F, D);
    k.ff_out_b = vec("ffn.down.bias", D);
}

// The token embedding, looked up by name with any type, [D, V].
ggml_tensor *bind_embedding(ggml_context *ctx, const CanaryHParams &hp) {
    ggml_tensor *t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (t == nullptr) {
        log_msg(VELORA_LOG_ERROR, "canary: missing tensor \"dec.embed.token.weight\"");
        return nullptr;
    }
    if (t->ne[0] != hp.dec_d_model || t->ne[1] != hp.vocab_size || ggml_n_dims(t) > 2) {
        log_msg(VELORA_LOG_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                static_cast<long long>(hp.dec_d_model), static_cast<long long>(hp.vocab_size));
        return nullptr;
    }
    return t;
}

} // namespace

transformer_decoder::DecoderView CanaryWeights::decoder() const {
    transformer_decoder::DecoderView v;
    v.token_embd = token_embd;
    v.pos_enc = pos_enc;
    v.embed_norm_w = embed_norm_w;
    v.embed_norm_b = embed_norm_b;
    v.blocks = &dec_blocks;
    v.final_norm_w = final_norm_w;
    v.final_norm_b = final_norm_b;
    v.head_w = head_w;
    v.head_b = head_b;
    return v;
}

velora_status build_canary_weights(ggml_context *ctx, const CanaryHParams &hp, CanaryWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const fastconformer::EncoderHParams enc = hp.encoder();
    if (!catalog::layers_fit(ctx, k_caller, "stt.canary.encoder.n_layers", enc.n_layers,
                             fastconformer::block_tensors(enc)) ||
        !catalog::layers_fit(ctx, k_caller, "stt.canary.decoder.n_layers", hp.dec_n_layers, k_dec_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    if (velora_status st = fastconformer::bind_encoder_weights(ctx, enc, w.encoder, nullptr, k_caller)) return st;
    const int64_t d = enc.d_model, D = hp.dec_d_model;
    catalog::Binder b(ctx, k_caller);
    if (hp.encoder_decoder_proj) {
        w.proj_w = b.get("enc.proj.weight", catalog::k_matrix, {d, D});
        w.proj_b = b.get("enc.proj.bias", catalog::k_f32, {D});
        if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    }
    w.token_embd = bind_embedding(ctx, hp);
    if (w.token_embd == nullptr) return VELORA_ERR_GGUF_LOAD;
    w.pos_enc = b.get("dec.embed.pos_enc", catalog::k_f32, {D, hp.dec_max_position});
    w.embed_norm_w = b.get("dec.embed.norm.weight", catalog::k_f32, {D});
    w.embed_norm_b = b.get("dec.embed.norm.bias", catalog::k_f32, {D});
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), CanaryDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && b.ok(); ++i)
        bind_decoder_block(b, hp, i, w.dec_blocks[static_cast<size_t>(i)]);
    w.final_norm_w = b.get("dec.norm.weight", catalog::k_f32, {D});
    w.final_norm_b = b.get("dec.norm.bias", catalog::k_f32, {D});
    w.head_w = b.get("dec.head.weight", catalog::k_matrix, {D, hp.vocab_size});
    w.head_b = b.get("dec.head.bias", catalog::k_f32, {hp.vocab_size});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace canary
} // namespace velora
