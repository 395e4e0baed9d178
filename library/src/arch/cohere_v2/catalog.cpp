/*
 * Connects the named tensors of a ggml context to the fields of Weights, checking the expected
 * type and shape of each against the hyper-parameters. build_weights first tests the layer counts,
 * then passes one Binder through the stem, the encoder blocks, the decoder blocks and the
 * timestamp heads; the Binder gathers failures, and its state decides the final status. Optional
 * biases that the hyper-parameters switch off stay null. Weights::all_slots later walks the filled
 * record and returns the addresses of its non-null pointers, so a caller can reach the fields
 * themselves.
 */
#include "arch/cohere_v2/catalog.h"

#include <cstdio>
#include <string>

#include "catalog_binder.h"

namespace velora {
namespace cohere_v2 {
namespace {

constexpr const char *k_caller = "cohere_v2";
using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

// Sizes shared by the tensors of an encoder block: model width, attention head width, feed-forward
// width and depthwise kernel length, filled in that order by bind_enc_block.
struct EncShape {
    int64_t d, hd, F, K;
};

// Runs twice per encoder block, with `ff` as "ff1" and "ff2". The gate and up projections both
// widen d to F and down returns to d, so gate and up outputs have equal shape. Without `bias` the
// three bias slots are left as they were, which is null in a fresh block.
void bind_ffn(catalog::Binder &b, int i, const char *ff, const EncShape &s, bool bias, ggml_tensor *&gate,
              ggml_tensor *&gate_b, ggml_tensor *&up, ggml_tensor *&up_b, ggml_tensor *&down, ggml_tensor *&down_b) {
    // Block 3 with "ff1" gives "enc.blocks.3.ff1.gate_proj.weight". It returns a string because
    // the buffer dies with the call; the temporary lives until the bind call that uses it ends.
    auto name = [&](const char *suffix) {
        char n[128];
        std::snprintf(n, sizeof n, "enc.blocks.%d.%s.%s", i, ff, suffix);
        return std::string(n);
    };
    // Shapes are in ggml order, innermost dimension first, so a matrix reads {inputs, outputs}.
    b.bind(gate, name("gate_proj.weight").c_str(), k_matrix, {s.d, s.F});
    if (bias) b.bind(gate_b, name("gate_proj.bias").c_str(), k_f32, {s.F});
    b.bind(up, name("up_proj.weight").c_str(), k_matrix, {s.d, s.F});
    if (bias) b.bind(up_b, name("up_proj.bias").c_str(), k_f32, {s.F});
    b.bind(down, name("down_proj.weight").c_str(), k_matrix, {s.F, s.d});
    if (bias) b.bind(down_b, name("down_proj.bias").c_str(), k_f32, {s.d});
}

// Expects a freshly made block: fields whose bias flag is off are not written here.
void bind_enc_block(catalog::Binder &b, const HParams &hp, int i, EncBlock &e) {
    const EncShape s{hp.encoder_d_model, hp.encoder_head_dim, hp.encoder_d_ff, hp.encoder_conv_kernel};
    // The layer index and the suffix fill this pattern, as in "enc.blocks.2.attn.linear_q.weight".
    const char *f = "enc.blocks.%d.%s";
    auto get = [&](const std::vector<ggml_type> &t, const std::vector<int64_t> &shape, const char *suffix) {
        return b.get_layer(t, shape, f, i, suffix);
    };
    e.norm_ff1 = get(k_f32, {s.d}, "norm_ff1.weight");
    bind_ffn(b, i, "ff1", s, hp.encoder_mlp_bias, e.ff1_gate, e.ff1_gate_bias, e.ff1_up, e.ff1_up_bias, e.ff1_down,
             e.ff1_down_bias);
    e.norm_attn = get(k_f32, {s.d}, "norm_attn.weight");
    e.attn_q = get(k_matrix, {s.d, s.d}, "attn.linear_q.weight");
    e.attn_k = get(k_matrix, {s.d, s.d}, "attn.linear_k.weight");
    e.attn_v = get(k_matrix, {s.d, s.d}, "attn.linear_v.weight");
    e.attn_out = get(k_matrix, {s.d, s.d}, "attn.linear_out.weight");
    if (hp.encoder_attention_output_bias) e.attn_out_bias = get(k_f32, {s.d}, "attn.linear_out.bias");
    // The norms have one entry per channel of a single head, not of the full width, so the same
    // vector serves all heads.
    e.q_norm = get(k_f32, {s.hd}, "attn.q_norm.weight");
    e.k_norm = get(k_f32, {s.hd}, "attn.k_norm.weight");
    e.norm_conv = get(k_f32, {s.d}, "norm_conv.weight");
    // The output is twice the model width, while the depthwise convolution below has d channels:
    // the doubled channels are halved in between, as a gated linear unit does.
    e.conv_pw1 = get(k_matrix, {s.d, 2 * s.d}, "conv.pointwise1.weight");
    if (hp.encoder_conv_bias) e.conv_pw1_bias = get(k_f32, {2 * s.d}, "conv.pointwise1.bias");
    // The 1 in the middle is the input channels per filter, which makes this a depthwise kernel: d
    // filters of length K.
    e.conv_dw = get(k_conv, {s.K, 1, s.d}, "conv.depthwise.weight");
    if (hp.encoder_conv_bias) e.conv_dw_bias = get(k_f32, {s.d}, "conv.depthwise.bias");
    // Batch norm needs its stored running mean and variance beside the learned scale and shift.
    // The convolution bias flag has no effect on these four.
    e.bn_weight = get(k_f32, {s.d}, "conv.bn.weight");
    e.bn_bias = get(k_f32, {s.d}, "conv.bn.bias");
    e.bn_mean = get(k_f32, {s.d}, "conv.bn.running_mean");
    e.bn_var = get(k_f32, {s.d}, "conv.bn.running_var");
    e.conv_pw2 = get(k_matrix, {s.d, s.d}, "conv.pointwise2.weight");
    if (hp.encoder_conv_bias) e.conv_pw2_bias = get(k_f32, {s.d}, "conv.pointwise2.bias");
    e.norm_ff2 = get(k_f32, {s.d}, "norm_ff2.weight");
    bind_ffn(b, i, "ff2", s, hp.encoder_mlp_bias, e.ff2_gate, e.ff2_gate_bias, e.ff2_up, e.ff2_up_bias, e.ff2_down,
             e.ff2_down_bias);
}

// Binds 18 tensors without any condition, the number build_weights gives to the layer check for
// the decoder. Adding or dropping one here means changing that number too.
void bind_dec_block(catalog::Binder &b, const HParams &hp, int i, DecBlock &d) {
    // Dh is 64-bit, so the products are computed in 64 bits. With 8 heads, 2 key/value heads and
    // Dh = 128, q is 1024 and kv is 256.
    const int64_t D = hp.decoder_d_model, Dh = hp.decoder_head_dim, q = hp.decoder_n_heads * Dh,
                  kv = hp.decoder_n_kv_heads * Dh, F = hp.decoder_d_ff;
    const char *f = "dec.blocks.%d.%s";
    auto get = [&](const std::vector<ggml_type> &t, const std::vector<int64_t> &shape, const char *suffix) {
        return b.get_layer(t, shape, f, i, suffix);
    };
    d.norm_self = get(k_f32, {D}, "norm_self.weight");
    d.self_q = get(k_matrix, {D, q}, "self_attn.q.weight");
    // Self-attention keys and values use the smaller key/value head count, so groups of query
    // heads share them. The output projection still takes the full q.
    d.self_k = get(k_matrix, {D, kv}, "self_attn.k.weight");
    d.self_v = get(k_matrix, {D, kv}, "self_attn.v.weight");
    d.self_out = get(k_matrix, {q, D}, "self_attn.out.weight");
    d.self_q_norm = get(k_f32, {Dh}, "self_attn.q_norm.weight");
    d.self_k_norm = get(k_f32, {Dh}, "self_attn.k_norm.weight");
    d.norm_cross = get(k_f32, {D}, "norm_cross.weight");
    d.cross_q = get(k_matrix, {D, q}, "cross_attn.q.weight");
    // Cross-attention has no shared key/value heads: its keys and values are as wide as its
    // queries.
    d.cross_k = get(k_matrix, {D, q}, "cross_attn.k.weight");
    d.cross_v = get(k_matrix, {D, q}, "cross_attn.v.weight");
    d.cross_out = get(k_matrix, {q, D}, "cross_attn.out.weight");
    d.cross_q_norm = get(k_f32, {Dh}, "cross_attn.q_norm.weight");
    d.cross_k_norm = get(k_f32, {Dh}, "cross_attn.k_norm.weight");
    d.norm_ff = get(k_f32, {D}, "norm_ff.weight");
    d.ffn_gate = get(k_matrix, {D, F}, "ffn.gate_proj.weight");
    d.ffn_up = get(k_matrix, {D, F}, "ffn.up_proj.weight");
    d.ffn_down = get(k_matrix, {F, D}, "ffn.down_proj.weight");
}

// The first convolution stands alone; each later stage is a depthwise and a pointwise pair. The
// index in the tensor name counts three per stage: stage 1 uses conv.2 and conv.3, stage 2 uses
// conv.5 and conv.6.
void bind_stem(catalog::Binder &b, const HParams &hp, Weights &w) {
    const int64_t k = hp.encoder_subsampling_kernel, C = hp.encoder_subsampling_channels, d = hp.encoder_d_model;
    w.pre_encode_conv0_weight = b.get("enc.pre_encode.conv.0.weight", k_conv, {k, k, 1, C});
    w.pre_encode_conv0_bias = b.get("enc.pre_encode.conv.0.bias", k_f32, {C});
    const int stages = hp.encoder_n_subsampling_stages;
    // Stage 0 is the first convolution and has its own fields, so the lists are one shorter than
    // the stage count, and empty for one stage or none.
    w.pre_encode_dw_weight.assign(stages > 1 ? stages - 1 : 0, nullptr);
    // Copies the null-filled list, giving the four lists equal length before the loop writes to
    // them by index.
    w.pre_encode_dw_bias = w.pre_encode_pw_weight = w.pre_encode_pw_bias = w.pre_encode_dw_weight;
    for (int j = 1; j < stages; ++j) {
        char name[96];
        std::snprintf(name, sizeof name, "enc.pre_encode.conv.%d.weight", 3 * j - 1);
        w.pre_encode_dw_weight[j - 1] = b.get(name, k_conv, {k, k, 1, C});
        std::snprintf(name, sizeof name, "enc.pre_encode.conv.%d.bias", 3 * j - 1);
        w.pre_encode_dw_bias[j - 1] = b.get(name, k_f32, {C});
        std::snprintf(name, sizeof name, "enc.pre_encode.conv.%d.weight", 3 * j);
        w.pre_encode_pw_weight[j - 1] = b.get(name, k_conv, {1, 1, C, C});
        std::snprintf(name, sizeof name, "enc.pre_encode.conv.%d.bias", 3 * j);
        w.pre_encode_pw_bias[j - 1] = b.get(name, k_f32, {C});
    }
    // The mel bins left after the stem are flattened with the channels: 16 bins and 256 channels
    // give 4096 inputs.
    w.pre_encode_out_weight = b.get("enc.pre_encode.out.weight", k_matrix, {stem_mel_bins(hp) * C, d});
    w.pre_encode_out_bias = b.get("enc.pre_encode.out.bias", k_f32, {d});
}

// The tensors here are bound as k_f32, weights included, unlike the encoder and decoder matrices,
// which use k_matrix.
void bind_heads(catalog::Binder &b, const HParams &hp, Weights &w) {
    const int64_t d = hp.encoder_d_model, L = hp.ts_ctc_n_classes, Hb = hp.ts_boundary_hidden_size,
                  S = hp.encoder_subsampling_factor, Km = hp.ts_boundary_mel_proj_kernel, M = hp.encoder_num_mel_bins,
                  Kb = hp.ts_boundary_kernel_size;
    w.ctc_weight = b.get("ts.ctc.weight", k_f32, {d, L});
    w.ctc_bias = b.get("ts.ctc.bias", k_f32, {L});
    w.boundary_enc_proj_weight = b.get("ts.boundary.enc_proj.weight", k_f32, {d, Hb});
    w.boundary_enc_proj_bias = b.get("ts.boundary.enc_proj.bias", k_f32, {Hb});
    // Holds one vector of width Hb for each of the S mel frames that an encoder frame covers.
    w.boundary_subframe_emb = b.get("ts.boundary.subframe_emb", k_f32, {Hb, S});
    // A one-dimensional convolution over time, with the M mel bins as input channels and Hb
    // outputs, the width enc_proj also produces.
    w.boundary_mel_proj_weight = b.get("ts.boundary.mel_proj.weight", k_f32, {Km, M, Hb});
    w.boundary_mel_proj_bias = b.get("ts.boundary.mel_proj.bias", k_f32, {Hb});
    // One block per dilation. Just the number of dilations matters here; their values don't change
    // a tensor's shape.
    w.boundary_blocks.assign(hp.ts_boundary_dilations.size(), BoundaryBlock{});
    const char *f = "ts.boundary.blocks.%d.%s";
    for (size_t j = 0; j < w.boundary_blocks.size(); ++j) {
        BoundaryBlock &bb = w.boundary_blocks[j];
        const int i = static_cast<int>(j);
        bb.norm_weight = b.get_layer(k_f32, {Hb}, f, i, "norm.weight");
        bb.norm_bias = b.get_layer(k_f32, {Hb}, f, i, "norm.bias");
        // Unlike the encoder's depthwise kernel, this one mixes channels: each of the Hb outputs
        // reads all Hb inputs.
        bb.conv_weight = b.get_layer(k_f32, {Kb, Hb, Hb}, f, i, "conv.weight");
        bb.conv_bias = b.get_layer(k_f32, {Hb}, f, i, "conv.bias");
        bb.pw_weight = b.get_layer(k_f32, {Hb, Hb}, f, i, "pw.weight");
        bb.pw_bias = b.get_layer(k_f32, {Hb}, f, i, "pw.bias");
    }
    w.boundary_classifier_weight = b.get("ts.boundary.classifier.weight", k_f32, {Hb, 2});
    w.boundary_classifier_bias = b.get("ts.boundary.classifier.bias", k_f32, {2});
}

// Takes the pointer by reference, so the address stored is that of the field itself and not of a
// local copy. Null slots, such as biases the model doesn't have, are left out.
void push(std::vector<ggml_tensor **> &out, ggml_tensor *&slot) {
    if (slot != nullptr) out.push_back(&slot);
}

} // namespace

// Applies the convolution size formula once per stage. With 128 bins, kernel 3 and stride 2, three
// stages give 64, 32 and 16. bind_stem relies on it for the input width of the stem's output
// projection.
int64_t stem_mel_bins(const HParams &hp) {
    int64_t x = hp.encoder_num_mel_bins;
    const int64_t k = hp.encoder_subsampling_kernel, p = (k - 1) / 2, s = hp.encoder_subsampling_stride;
    // Avoids a division by zero, or a negative stride, in the loop below.
    if (s < 1) return 0;
    for (int i = 0; i < hp.encoder_n_subsampling_stages; ++i)
        x = (x + 2 * p - k) / s + 1;
    return x;
}

// On failure `w` may be partly filled, so it's usable only after VELORA_OK.
velora_status build_weights(ggml_context *ctx, const HParams &hp, Weights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Layer counts come from the file: each must fit the tensors it holds before records are made.
    if (!catalog::layers_fit(ctx, k_caller, "stt.cohere_v2.encoder.n_layers", hp.encoder_n_layers, 26) ||
        !catalog::layers_fit(ctx, k_caller, "stt.cohere_v2.decoder.n_layers", hp.decoder_n_layers, 18) ||
        !catalog::layers_fit(ctx, k_caller, "stt.cohere_v2.ts.boundary.dilations",
                             static_cast<int32_t>(hp.ts_boundary_dilations.size()), 6))
        return VELORA_ERR_GGUF_LOAD;
    // One Binder serves the whole catalog, so a failure in an early group still shows in the
    // status at the end.
    catalog::Binder b(ctx, k_caller);
    bind_stem(b, hp, w);
    // Must follow the layer checks: the count comes from the file, and a negative one would turn
    // into a huge size in this cast.
    w.enc_blocks.assign(static_cast<size_t>(hp.encoder_n_layers), EncBlock{});
    // Stops at the first block after a failure, which avoids repeating errors for the remaining
    // layers.
    for (int i = 0; i < hp.encoder_n_layers && b.ok(); ++i)
        bind_enc_block(b, hp, i, w.enc_blocks[static_cast<size_t>(i)]);
    w.enc_final_norm = b.get("enc.final_norm.weight", k_f32, {hp.encoder_d_model});
    w.enc_dec_proj = b.get("enc_dec_proj.weight", k_matrix, {hp.encoder_d_model, hp.decoder_d_model});
    // Stores one row of decoder width per token. No separate output matrix is bound for the
    // decoder.
    w.dec_embed = b.get("dec.embed.token.weight", k_matrix, {hp.decoder_d_model, hp.decoder_vocab_size});
    w.dec_blocks.assign(static_cast<size_t>(hp.decoder_n_layers), DecBlock{});
    for (int i = 0; i < hp.decoder_n_layers && b.ok(); ++i)
        bind_dec_block(b, hp, i, w.dec_blocks[static_cast<size_t>(i)]);
    w.dec_final_norm = b.get("dec.final_norm.weight", k_f32, {hp.decoder_d_model});
    bind_heads(b, hp, w);
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

// The returned addresses point into this object and its vectors. Resizing a list or block vector,
// or destroying the object, leaves them dangling, so call this after build_weights has set the
// sizes.
std::vector<ggml_tensor **> Weights::all_slots() {
    std::vector<ggml_tensor **> out;
    for (ggml_tensor **t : {&pre_encode_conv0_weight, &pre_encode_conv0_bias})
        push(out, *t);
    for (auto *list : {&pre_encode_dw_weight, &pre_encode_dw_bias, &pre_encode_pw_weight, &pre_encode_pw_bias})
        for (ggml_tensor *&t : *list)
            push(out, t);
    push(out, pre_encode_out_weight);
    push(out, pre_encode_out_bias);
    // Biases that bind_enc_block skipped are null and are dropped by push, so the number of slots
    // per block depends on the bias flags.
    for (EncBlock &e : enc_blocks)
        for (ggml_tensor **t :
             {&e.norm_ff1,      &e.ff1_gate,     &e.ff1_gate_bias, &e.ff1_up,        &e.ff1_up_bias,  &e.ff1_down,
              &e.ff1_down_bias, &e.norm_attn,    &e.attn_q,        &e.attn_k,        &e.attn_v,       &e.attn_out,
              &e.attn_out_bias, &e.q_norm,       &e.k_norm,        &e.norm_conv,     &e.conv_pw1,     &e.conv_pw1_bias,
              &e.conv_dw,       &e.conv_dw_bias, &e.conv_pw2,      &e.conv_pw2_bias, &e.norm_ff2,     &e.ff2_gate,
              &e.ff2_gate_bias, &e.ff2_up,       &e.ff2_up_bias,   &e.ff2_down,      &e.ff2_down_bias})
            push(out, *t);
    for (ggml_tensor **t : {&enc_final_norm, &enc_dec_proj, &dec_embed})
        push(out, *t);
    for (DecBlock &d : dec_blocks)
        for (ggml_tensor **t : {&d.norm_self, &d.self_q, &d.self_k, &d.self_v, &d.self_out, &d.self_q_norm,
                                &d.self_k_norm, &d.norm_cross, &d.cross_q, &d.cross_k, &d.cross_v, &d.cross_out,
                                &d.cross_q_norm, &d.cross_k_norm, &d.norm_ff, &d.ffn_gate, &d.ffn_up, &d.ffn_down})
            push(out, *t);
    for (ggml_tensor **t : {&dec_final_norm, &ctc_weight, &ctc_bias, &boundary_enc_proj_weight, &boundary_enc_proj_bias,
                            &boundary_subframe_emb, &boundary_mel_proj_weight, &boundary_mel_proj_bias})
        push(out, *t);
    // Blocks are taken by reference for the same reason as the lists above: the addresses must be
    // those of the stored blocks.
    for (BoundaryBlock &bb : boundary_blocks)
        for (ggml_tensor **t :
             {&bb.norm_weight, &bb.norm_bias, &bb.conv_weight, &bb.conv_bias, &bb.pw_weight, &bb.pw_bias})
            push(out, *t);
    push(out, boundary_classifier_weight);
    push(out, boundary_classifier_bias);
    return out;
}

} // namespace cohere_v2
} // namespace velora
