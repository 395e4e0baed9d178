/*
 * Ties the tensors of a granite_speech_nar file to the fields of the weight structure, checking
 * types and shapes that are computed from the hyper-parameters. Binding goes through the encoder,
 * the projector and then the text decoder, and stops with an error at the first part that fails,
 * so the structure may then be partly filled. The geometry and shape helpers turn the same
 * hyper-parameters into the records the shared encoder and decoder code takes. Shapes are in ggml
 * order, so a weight is {inputs, outputs} and its bias has the length of the outputs.
 */
#include "arch/granite_nar/catalog.h"

#include <cstdio>

#include "catalog_binder.h"

namespace velora {
namespace granite_nar {
namespace {

using catalog::Binder;
using catalog::k_f32;
using catalog::k_matrix;

constexpr const char *k_caller = "granite_nar";
constexpr const char *k_proj_block = "prj.blocks.%d.%s";
// Must equal the number of tensors bind_proj_block asks for: eight weights and eight biases.
constexpr int64_t k_proj_block_tensors = 16;
// Types accepted for the learned query and position tables; quantised types are not among them.
const std::vector<ggml_type> k_table = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

// These are the name endings inside one encoder block. Keys and values share one tensor, and the
// query, key-value and depthwise weights have no bias name here.
granite_conformer::EncoderNames encoder_names() {
    granite_conformer::EncoderNames n;
    granite_conformer::BlockNames &b = n.block;
    b.ff1_up_w = "ff1_up.weight";
    b.ff1_up_b = "ff1_up.bias";
    b.ff1_down_w = "ff1_down.weight";
    b.ff1_down_b = "ff1_down.bias";
    b.q_w = "attn_q.weight";
    b.kv_w = "attn_kv.weight";
    b.out_w = "attn_out.weight";
    b.out_b = "attn_out.bias";
    b.rel_pos_emb = "attn_rel_pos_emb.weight";
    b.pw1_w = "conv_pointwise1.weight";
    b.pw1_b = "conv_pointwise1.bias";
    b.dw_w = "conv_depthwise.weight";
    b.bn_w = "conv_bn.weight";
    b.bn_b = "conv_bn.bias";
    b.bn_mean = "conv_bn.running_mean";
    b.bn_var = "conv_bn.running_var";
    b.pw2_w = "conv_pointwise2.weight";
    b.pw2_b = "conv_pointwise2.bias";
    b.ff2_up_w = "ff2_up.weight";
    b.ff2_up_b = "ff2_up.bias";
    b.ff2_down_w = "ff2_down.weight";
    b.ff2_down_b = "ff2_down.bias";
    return n;
}

void bind_encoder_globals(Binder &b, const GraniteNarHParams &hp, GraniteNarWeights &w) {
    const int64_t H = hp.enc_hidden, O = hp.output_dim;
    granite_conformer::EncoderWeights &e = w.enc;
    b.bind(e.input_linear_w, "enc.input_linear.weight", k_matrix, {hp.input_dim, H});
    b.bind(e.input_linear_b, "enc.input_linear.bias", k_f32, {H});
    b.bind(e.ctc_proj_w, "enc.ctc_proj.weight", k_matrix, {H, O});
    b.bind(e.ctc_proj_b, "enc.ctc_proj.bias", k_f32, {O});
    // The bypass has the shape of the projection above turned round: it leads from the O output
    // classes back to the hidden width H.
    b.bind(e.ctc_bypass_w, "enc.ctc_bypass.weight", k_matrix, {O, H});
    b.bind(e.ctc_bypass_b, "enc.ctc_bypass.bias", k_f32, {H});
    // The second output head is optional. With a bpe_output_dim of 0 its tensors are not looked up
    // and both fields are left alone.
    if (hp.bpe_output_dim > 0) {
        b.bind(w.bpe_w, "enc.ctc_bpe.weight", k_matrix, {H, hp.bpe_output_dim});
        b.bind(w.bpe_b, "enc.ctc_bpe.bias", k_f32, {hp.bpe_output_dim});
    }
}

void bind_projector_globals(Binder &b, const GraniteNarHParams &hp, GraniteNarWeights &w) {
    const int64_t N = hp.prj_hidden, E = hp.encoder_dim, L = hp.num_encoder_layers;
    // The input width is E x L because the features of L encoder layers enter side by side: 4
    // layers of 1024 make 4096 inputs.
    b.bind(w.layer_projector_w, "prj.layer_projector.weight", k_matrix, {E * L, N});
    b.bind(w.layer_projector_b, "prj.layer_projector.bias", k_f32, {N});
    b.bind(w.out_norm_w, "prj.out_norm.weight", k_f32, {N});
    b.bind(w.out_norm_b, "prj.out_norm.bias", k_f32, {N});
    b.bind(w.out_linear_w, "prj.out_linear.weight", k_matrix, {N, hp.llm_dim});
    b.bind(w.out_linear_b, "prj.out_linear.bias", k_f32, {hp.llm_dim});
    // One query per output of a block, by whole-number division: a block_size of 15 and a
    // downsample_rate of 5 give 3 queries, while the position table below has a row for each of
    // the 15 inputs.
    b.bind(w.query, "prj.query", k_table, {N, hp.block_size / hp.downsample_rate, 1});
    b.bind(w.window_positions, "prj.window_positions", k_table, {N, hp.block_size, 1});
    // Both lists get their full length before the loop, since it binds by index. If the loop stops
    // early, the entries it did not reach stay null.
    w.layer_norm_w.assign(static_cast<size_t>(L), nullptr);
    w.layer_norm_b.assign(static_cast<size_t>(L), nullptr);
    for (int i = 0; i < L && b.ok(); ++i) {
        b.bind_layer(w.layer_norm_w[static_cast<size_t>(i)], "prj.layer_norms.%d.weight", i, k_f32, {E});
        b.bind_layer(w.layer_norm_b[static_cast<size_t>(i)], "prj.layer_norms.%d.bias", i, k_f32, {E});
    }
}

void bind_proj_block(Binder &b, const GraniteNarHParams &hp, int i, GraniteNarProjBlock &k) {
    // M is the inner width of the feed-forward part: fc1 widens N to M and fc2 returns to N, so
    // with N 1024 and a ratio of 2 the shapes are {1024, 2048} and {2048, 1024}.
    const int64_t N = hp.prj_hidden, M = N * hp.mlp_ratio;
    // The format takes the block index and then the ending, so block 0 gives names such as
    // "prj.blocks.0.norm_attn.weight".
    const char *f = k_proj_block;
    k.norm_attn_w = b.get_layer(k_f32, {N}, f, i, "norm_attn.weight");
    k.norm_attn_b = b.get_layer(k_f32, {N}, f, i, "norm_attn.bias");
    k.q_w = b.get_layer(k_matrix, {N, N}, f, i, "cross_attn_q.weight");
    k.q_b = b.get_layer(k_f32, {N}, f, i, "cross_attn_q.bias");
    k.k_w = b.get_layer(k_matrix, {N, N}, f, i, "cross_attn_k.weight");
    k.k_b = b.get_layer(k_f32, {N}, f, i, "cross_attn_k.bias");
    k.v_w = b.get_layer(k_matrix, {N, N}, f, i, "cross_attn_v.weight");
    k.v_b = b.get_layer(k_f32, {N}, f, i, "cross_attn_v.bias");
    k.o_w = b.get_layer(k_matrix, {N, N}, f, i, "cross_attn_o.weight");
    k.o_b = b.get_layer(k_f32, {N}, f, i, "cross_attn_o.bias");
    k.norm_ffn_w = b.get_layer(k_f32, {N}, f, i, "norm_ffn.weight");
    k.norm_ffn_b = b.get_layer(k_f32, {N}, f, i, "norm_ffn.bias");
    k.fc1_w = b.get_layer(k_matrix, {N, M}, f, i, "ffn_fc1.weight");
    k.fc1_b = b.get_layer(k_f32, {M}, f, i, "ffn_fc1.bias");
    k.fc2_w = b.get_layer(k_matrix, {M, N}, f, i, "ffn_fc2.weight");
    k.fc2_b = b.get_layer(k_f32, {N}, f, i, "ffn_fc2.bias");
}

} // namespace

// Used when the encoder blocks are bound, so a wrong value here shows up as wrong expected shapes.
granite_conformer::EncoderGeometry encoder_geometry(const GraniteNarHParams &hp) {
    granite_conformer::EncoderGeometry g;
    g.n_layers = hp.enc_n_layers;
    g.hidden = hp.enc_hidden;
    g.n_heads = hp.enc_n_heads;
    g.head_dim = hp.enc_head_dim;
    g.input_dim = hp.input_dim;
    g.output_dim = hp.output_dim;
    g.ff_mult = hp.feedforward_mult;
    g.conv_kernel = hp.conv_kernel_size;
    g.conv_expansion = hp.conv_expansion;
    g.max_pos_emb = hp.max_pos_emb;
    g.context_size = hp.context_size;
    return g;
}

velora_status build_granite_nar_weights(ggml_context *ctx, const GraniteNarHParams &hp, GraniteNarWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Binder b(ctx, k_caller);
    bind_encoder_globals(b, hp, w);
    if (!b.ok() || !granite_conformer::bind_encoder_blocks(b, encoder_geometry(hp), encoder_names(),
                                                           "stt.granite_nar.encoder.n_layers", w.enc))
        return VELORA_ERR_GGUF_LOAD;
    bind_projector_globals(b, hp, w);
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // The layer count comes from the file, so it is tested against the context, at 16 tensors a
    // block, before it sizes the vector below. Two blocks call for 32 tensors.
    if (!catalog::layers_fit(ctx, k_caller, "stt.granite_nar.projector.n_layers", hp.prj_n_layers,
                             k_proj_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    w.proj_blocks.assign(static_cast<size_t>(hp.prj_n_layers), GraniteNarProjBlock{});
    for (int i = 0; i < hp.prj_n_layers && b.ok(); ++i)
        bind_proj_block(b, hp, i, w.proj_blocks[static_cast<size_t>(i)]);
    // The loop also ends when a binding fails, so the state must be tested again before the
    // decoder is bound.
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    return llm::bind_decoder(ctx, k_caller, "stt.granite_nar.text.n_layers", "dec.blocks.%d.", decoder_shape(hp),
                             w.token_embd, w.dec_blocks, w.output_norm);
}

// The initialiser is positional, so its values must keep the order of the DecoderShape fields.
// Binding and decoder_view both take the shape from here, which keeps the bound tensors and the
// view in agreement.
llm::DecoderShape decoder_shape(const GraniteNarHParams &hp) {
    // hidden, intermediate, heads, kv heads, head size, vocabulary, layers, rotary length, epsilon, rotary base
    llm::DecoderShape s{hp.text_hidden,   hp.intermediate, hp.text_n_heads,  hp.n_kv_heads,
                        hp.text_head_dim, hp.vocab_size,   hp.text_n_layers, hp.max_position_embeddings,
                        hp.rms_norm_eps,  hp.rope_theta};
    // Tells the shared decoder code that this model has no normalisation of queries and keys.
    s.qk_norm = false;
    return s;
}

llm::DecoderView decoder_view(const GraniteNarWeights &w, const GraniteNarHParams &hp) {
    // No separate output matrix is passed: the token embedding also serves as the output
    // projection.
    llm::DecoderView v = llm::tied_decoder_view(w.token_embd, w.dec_blocks, w.output_norm, decoder_shape(hp));
    // The shape does not carry these four scaling factors, so they are set on the finished view;
    // without them the decoder would run with whatever values the view came with.
    v.params.embedding_multiplier = hp.embedding_multiplier;
    v.params.attention_multiplier = hp.attention_multiplier;
    v.params.residual_multiplier = hp.residual_multiplier;
    v.params.logits_scaling = hp.logits_scaling;
    return v;
}

} // namespace granite_nar
} // namespace velora
