/*
 * Looks up the model's tensors by name and shape, fills GraniteWeights with pointers to them, and
 * translates the hyperparameters into the structs that the shared encoder and decoder code takes.
 * build_granite_weights binds the encoder, the projector, the decoder and then an optional
 * separate output head, returning at the first group that fails. encoder_geometry serves both this
 * binding and the encoder graph, which keeps the two in agreement. decoder_view comes last, since
 * it reads weights that are already bound.
 */
#include "arch/granite/catalog.h"

#include "catalog_binder.h"
#include "log.h"

namespace velora {
namespace granite {
namespace {

using catalog::Binder;
using catalog::k_f32;
using catalog::k_matrix;

constexpr const char *k_caller = "granite";
// Filled with the block index and a tensor suffix, for example
// proj.qformer.blocks.0.ffn.up.weight.
constexpr const char *k_proj_block = "proj.qformer.blocks.%d.%s";
// Must equal the number of get_layer calls in bind_proj_block: 8 for each of the two attentions, 4
// for the feed-forward and 2 for each of the three norms make 26.
constexpr int64_t k_proj_block_tensors = 26;

// Failures are recorded in the binder rather than returned, so the caller has to check b.ok()
// before using the block. Matrix shapes are in ggml order, input width first.
void bind_proj_block(Binder &b, const GraniteHParams &hp, int i, GraniteProjBlock &k) {
    const int64_t Hp = hp.prj_hidden, Ip = hp.prj_intermediate, E = hp.prj_encoder_hidden_size;
    const char *f = k_proj_block;
    k.sa_q_w = b.get_layer(k_matrix, {Hp, Hp}, f, i, "self_attn.q.weight");
    k.sa_q_b = b.get_layer(k_f32, {Hp}, f, i, "self_attn.q.bias");
    k.sa_k_w = b.get_layer(k_matrix, {Hp, Hp}, f, i, "self_attn.k.weight");
    k.sa_k_b = b.get_layer(k_f32, {Hp}, f, i, "self_attn.k.bias");
    k.sa_v_w = b.get_layer(k_matrix, {Hp, Hp}, f, i, "self_attn.v.weight");
    k.sa_v_b = b.get_layer(k_f32, {Hp}, f, i, "self_attn.v.bias");
    k.sa_out_w = b.get_layer(k_matrix, {Hp, Hp}, f, i, "self_attn.out.weight");
    k.sa_out_b = b.get_layer(k_f32, {Hp}, f, i, "self_attn.out.bias");
    k.norm_sa_w = b.get_layer(k_f32, {Hp}, f, i, "norm_self_attn.weight");
    k.norm_sa_b = b.get_layer(k_f32, {Hp}, f, i, "norm_self_attn.bias");
    k.ca_q_w = b.get_layer(k_matrix, {Hp, Hp}, f, i, "cross_attn.q.weight");
    k.ca_q_b = b.get_layer(k_f32, {Hp}, f, i, "cross_attn.q.bias");
    // Cross-attention keys and values read encoder features, so their input width is E, while
    // queries come from the projector's own width Hp.
    k.ca_k_w = b.get_layer(k_matrix, {E, Hp}, f, i, "cross_attn.k.weight");
    k.ca_k_b = b.get_layer(k_f32, {Hp}, f, i, "cross_attn.k.bias");
    k.ca_v_w = b.get_layer(k_matrix, {E, Hp}, f, i, "cross_attn.v.weight");
    k.ca_v_b = b.get_layer(k_f32, {Hp}, f, i, "cross_attn.v.bias");
    k.ca_out_w = b.get_layer(k_matrix, {Hp, Hp}, f, i, "cross_attn.out.weight");
    k.ca_out_b = b.get_layer(k_f32, {Hp}, f, i, "cross_attn.out.bias");
    k.norm_ca_w = b.get_layer(k_f32, {Hp}, f, i, "norm_cross_attn.weight");
    k.norm_ca_b = b.get_layer(k_f32, {Hp}, f, i, "norm_cross_attn.bias");
    k.ffn_up_w = b.get_layer(k_matrix, {Hp, Ip}, f, i, "ffn.up.weight");
    k.ffn_up_b = b.get_layer(k_f32, {Ip}, f, i, "ffn.up.bias");
    k.ffn_down_w = b.get_layer(k_matrix, {Ip, Hp}, f, i, "ffn.down.weight");
    k.ffn_down_b = b.get_layer(k_f32, {Hp}, f, i, "ffn.down.bias");
    k.norm_ffn_w = b.get_layer(k_f32, {Hp}, f, i, "norm_ffn.weight");
    k.norm_ffn_b = b.get_layer(k_f32, {Hp}, f, i, "norm_ffn.bias");
}

} // namespace

// Plain copy by field name. A parameter added to the shared encoder has to be set here as well, or
// it keeps the struct's default for both binding and graph building.
granite_conformer::EncoderGeometry encoder_geometry(const GraniteHParams &hp) {
    granite_conformer::EncoderGeometry g;
    g.n_layers = hp.enc_n_layers;
    g.hidden = hp.enc_hidden;
    g.n_heads = hp.enc_n_heads;
    g.head_dim = hp.enc_head_dim;
    g.input_dim = hp.enc_input_dim;
    g.output_dim = hp.enc_output_dim;
    g.ff_mult = hp.enc_feedforward_mult;
    g.conv_kernel = hp.enc_conv_kernel_size;
    g.conv_expansion = hp.enc_conv_expansion;
    g.max_pos_emb = hp.enc_max_pos_emb;
    g.context_size = hp.enc_context_size;
    g.cat_layers = hp.enc_cat_hidden_layers;
    return g;
}

// On failure w may be partly filled and must not be used. The tensors stay owned by ctx, so ctx
// has to outlive w.
velora_status build_granite_weights(ggml_context *ctx, const GraniteHParams &hp, GraniteWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Binder b(ctx, k_caller);
    if (!granite_conformer::bind_encoder(b, encoder_geometry(hp), granite_conformer::EncoderNames{},
                                         "stt.granite.encoder.n_layers", w.enc))
        return VELORA_ERR_GGUF_LOAD;
    const int64_t Hp = hp.prj_hidden, Hd = hp.dec_hidden_size;
    // These five binds run without checks in between; the single b.ok() after them covers the lot.
    b.bind(w.query, "proj.query", k_matrix, {Hp, k_stored_queries, 1});
    b.bind(w.proj_linear_w, "proj.linear.weight", k_matrix, {Hp, Hd});
    b.bind(w.proj_linear_b, "proj.linear.bias", k_f32, {Hd});
    b.bind(w.qformer_norm_w, "proj.qformer.final_norm.weight", k_f32, {Hp});
    b.bind(w.qformer_norm_b, "proj.qformer.final_norm.bias", k_f32, {Hp});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // The block count is checked against the context before it sizes the vector below. At 26
    // tensors a block, a count of 2 stands for 52 tensors.
    if (!catalog::layers_fit(ctx, k_caller, "stt.granite.projector.n_layers", hp.prj_n_layers, k_proj_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    // assign replaces earlier contents, so all pointers start null even when w is reused.
    w.proj_blocks.assign(static_cast<size_t>(hp.prj_n_layers), GraniteProjBlock{});
    // The b.ok() in the condition ends the loop at the first block that fails to bind.
    for (int i = 0; i < hp.prj_n_layers && b.ok(); ++i)
        bind_proj_block(b, hp, i, w.proj_blocks[static_cast<size_t>(i)]);
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;

    // The decoder binder reports through its own status, which is passed on unchanged instead of
    // becoming VELORA_ERR_GGUF_LOAD.
    if (velora_status st = llm::bind_decoder(ctx, k_caller, "stt.granite.decoder.n_layers", "dec.blocks.%d.",
                                             decoder_shape(hp), w.token_embd, w.dec_blocks, w.output_norm))
        return st;
    // Cleared first because decoder_view takes null to mean a tied head. With tied embeddings
    // dec.output.weight is not looked up at all.
    w.output = nullptr;
    if (!hp.dec_tie_word_embeddings) {
        b.bind(w.output, "dec.output.weight", k_matrix, {Hd, hp.dec_vocab_size});
        if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    }
    return VELORA_OK;
}

// The initialiser is positional, so its order must follow the fields of llm::DecoderShape; two
// swapped integers would still compile. Binding and decoder_view both use this shape.
llm::DecoderShape decoder_shape(const GraniteHParams &hp) {
    // hidden, intermediate, heads, kv heads, head size, vocabulary, layers, rotary length, epsilon, rotary base
    llm::DecoderShape s{hp.dec_hidden_size,  hp.dec_intermediate_size, hp.dec_n_heads,  hp.dec_n_kv_heads,
                        hp.dec_head_dim,     hp.dec_vocab_size,        hp.dec_n_layers, hp.dec_max_position_embeddings,
                        hp.dec_rms_norm_eps, hp.dec_rope_theta};
    // Turned off explicitly, for a decoder without query and key norms.
    s.qk_norm = false;
    return s;
}

llm::DecoderView decoder_view(const GraniteWeights &w, const GraniteHParams &hp) {
    // Starts with the token embedding as output head; the next line replaces it when a separate
    // head was bound.
    llm::DecoderView v = llm::tied_decoder_view(w.token_embd, w.dec_blocks, w.output_norm, decoder_shape(hp));
    if (w.output != nullptr) v.output = w.output;
    // The shape has no place for these four factors, so they are set on the view's parameters
    // here. A view built without this function would lack the model's own values.
    v.params.embedding_multiplier = hp.dec_embedding_multiplier;
    v.params.attention_multiplier = hp.dec_attention_multiplier;
    v.params.residual_multiplier = hp.dec_residual_multiplier;
    v.params.logits_scaling = hp.dec_logits_scaling;
    return v;
}

} // namespace granite
} // namespace velora
