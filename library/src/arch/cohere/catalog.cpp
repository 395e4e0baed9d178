#include "arch/cohere/catalog.h"

#include "catalog_binder.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace cohere {
namespace {

constexpr const char *k_caller = "cohere";
// Tensors of one decoder block: six norm rows, eight projections with their biases, the
// feed-forward's two products with their biases.
constexpr int64_t k_dec_block_tensors = 26;

void bind_decoder_block(catalog::Binder &b, const CohereHParams &hp, int i, CohereDecBlock &k) {
    const int64_t h = hp.dec_hidden_size, f = hp.dec_inner_size;
    const char *x = "dec.blocks.%d.%s";
    auto vec = [&](const char *s, int64_t n) { return b.get_layer(catalog::k_f32, {n}, x, i, s); };
    auto lin = [&](const char *s, int64_t in, int64_t out) {
        return b.get_layer(catalog::k_matrix, {in, out}, x, i, s);
    };
    k.norm_self_w = vec("norm_self.weight", h);
    k.norm_self_b = vec("norm_self.bias", h);
    k.self_q_w = lin("self_attn.q.weight", h, h);
    k.self_q_b = vec("self_attn.q.bias", h);
    k.self_k_w = lin("self_attn.k.weight", h, h);
    k.self_k_b = vec("self_attn.k.bias", h);
    k.self_v_w = lin("self_attn.v.weight", h, h);
    k.self_v_b = vec("self_attn.v.bias", h);
    k.self_out_w = lin("self_attn.out.weight", h, h);
    k.self_out_b = vec("self_attn.out.bias", h);
    k.norm_cross_w = vec("norm_cross.weight", h);
    k.norm_cross_b = vec("norm_cross.bias", h);
    k.cross_q_w = lin("cross_attn.q.weight", h, h);
    k.cross_q_b = vec("cross_attn.q.bias", h);
    k.cross_k_w = lin("cross_attn.k.weight", h, h);
    k.cross_k_b = vec("cross_attn.k.bias", h);
    k.cross_v_w = lin("cross_attn.v.weight", h, h);
    k.cross_v_b = vec("cross_attn.v.bias", h);
    k.cross_out_w = lin("cross_attn.out.weight", h, h);
    k.cross_out_b = vec("cross_attn.out.bias", h);
    k.norm_ff_w = vec("norm_ff.weight", h);
    k.norm_ff_b = vec("norm_ff.bias", h);
    k.ff_in_w = lin("ff.dense_in.weight", h, f);
    k.ff_in_b = vec("ff.dense_in.bias", f);
    k.ff_out_w = lin("ff.dense_out.weight", f, h);
    k.ff_out_b = vec("ff.dense_out.bias", h);
}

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
    if (!catalog::layers_fit(ctx, k_caller, "stt.cohere.encoder.n_layers", hp.enc_n_layers,
                             fastconformer::block_tensors(enc)) ||
        !catalog::layers_fit(ctx, k_caller, "stt.cohere.decoder.n_layers", hp.dec_n_layers, k_dec_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    if (velora_status st = fastconformer::bind_encoder_weights(ctx, enc, w.encoder, nullptr, k_caller)) return st;
    const int64_t d = hp.enc_d_model, h = hp.dec_hidden_size;
    catalog::Binder b(ctx, k_caller);
    w.bridge_w = b.get("enc_dec_proj.weight", catalog::k_matrix, {d, h});
    w.bridge_b = b.get("enc_dec_proj.bias", catalog::k_f32, {h});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    w.token_embd = bind_embedding(ctx, hp);
    if (w.token_embd == nullptr) return VELORA_ERR_GGUF_LOAD;
    w.pos_enc = b.get("dec.embed.pos_enc", catalog::k_f32, {h, hp.dec_max_seq_len});
    w.embed_norm_w = b.get("dec.embed.norm.weight", catalog::k_f32, {h});
    w.embed_norm_b = b.get("dec.embed.norm.bias", catalog::k_f32, {h});
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), CohereDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && b.ok(); ++i)
        bind_decoder_block(b, hp, i, w.dec_blocks[static_cast<size_t>(i)]);
    w.final_norm_w = b.get("dec.final_norm.weight", catalog::k_f32, {h});
    w.final_norm_b = b.get("dec.final_norm.bias", catalog::k_f32, {h});
    w.head_b = b.get("head.bias", catalog::k_f32, {w.token_embd->ne[1]});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace cohere
} // namespace velora
