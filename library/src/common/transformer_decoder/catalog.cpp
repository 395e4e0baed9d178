/*
 * Looks up the decoder's tensors by name through the binder and stores the pointers in the
 * family's weight record. The stack binder takes the position rows and embedding norm first, then
 * lets the block binder fill one record per layer, then takes the final norm. Expected shapes come
 * from the sizes, so a file whose tensors differ is refused by the binder rather than found out
 * later in a graph.
 */
#include "common/transformer_decoder/catalog.h"

#include <string>

namespace velora {
namespace transformer_decoder {
namespace {

void bind_block(catalog::Binder &b, const DecoderTensorNames &n, const DecoderSizes &sz, int i, DecoderBlock &k) {
    const int64_t D = sz.d_model, F = sz.d_ff;
    // A product's weight [in, out] and bias [out], a norm's scale and shift [D].
    auto linear = [&](const std::string &s, int64_t in, int64_t out, ggml_tensor *&weight, ggml_tensor *&bias) {
        // Shapes are in ggml order, input width first, so the feed-forward products are {D, F}
        // going up and {F, D} coming back. With the pattern "dec.layer.%d.%s", layer 2 and
        // "self_attn.q" the name is "dec.layer.2.self_attn.q.weight".
        weight = b.get_layer(catalog::k_matrix, {in, out}, n.layer, i, (s + ".weight").c_str());
        bias = b.get_layer(catalog::k_f32, {out}, n.layer, i, (s + ".bias").c_str());
    };
    auto norm = [&](const std::string &s, ggml_tensor *&weight, ggml_tensor *&bias) {
        weight = b.get_layer(catalog::k_f32, {D}, n.layer, i, (s + ".weight").c_str());
        bias = b.get_layer(catalog::k_f32, {D}, n.layer, i, (s + ".bias").c_str());
    };
    const std::string out = n.attn_out;
    norm(n.norm_self, k.norm_self_w, k.norm_self_b);
    linear("self_attn.q", D, D, k.self_q_w, k.self_q_b);
    linear("self_attn.k", D, D, k.self_k_w, k.self_k_b);
    linear("self_attn.v", D, D, k.self_v_w, k.self_v_b);
    linear("self_attn." + out, D, D, k.self_out_w, k.self_out_b);
    norm(n.norm_cross, k.norm_cross_w, k.norm_cross_b);
    linear("cross_attn.q", D, D, k.cross_q_w, k.cross_q_b);
    linear("cross_attn.k", D, D, k.cross_k_w, k.cross_k_b);
    linear("cross_attn.v", D, D, k.cross_v_w, k.cross_v_b);
    linear("cross_attn." + out, D, D, k.cross_out_w, k.cross_out_b);
    norm(n.norm_ff, k.norm_ff_w, k.norm_ff_b);
    linear(n.ff_in, D, F, k.ff_in_w, k.ff_in_b);
    linear(n.ff_out, F, D, k.ff_out_w, k.ff_out_b);
}

} // namespace

void bind_decoder_stack(catalog::Binder &b, const DecoderTensorNames &names, const DecoderSizes &sizes,
                        DecoderTensors &w) {
    const int64_t D = sizes.d_model;
    w.pos_enc = b.get("dec.embed.pos_enc", catalog::k_f32, {D, sizes.positions});
    w.embed_norm_w = b.get("dec.embed.norm.weight", catalog::k_f32, {D});
    w.embed_norm_b = b.get("dec.embed.norm.bias", catalog::k_f32, {D});
    // Sized before binding, so the block count matches n_layers even when the loop stops early;
    // the blocks not reached keep their default members. Callers must check the binder before
    // using them.
    w.dec_blocks.assign(static_cast<size_t>(sizes.n_layers), DecoderBlock{});
    for (int i = 0; i < sizes.n_layers && b.ok(); ++i)
        bind_block(b, names, sizes, i, w.dec_blocks[static_cast<size_t>(i)]);
    const std::string final_norm = names.final_norm;
    w.final_norm_w = b.get((final_norm + ".weight").c_str(), catalog::k_f32, {D});
    w.final_norm_b = b.get((final_norm + ".bias").c_str(), catalog::k_f32, {D});
}

} // namespace transformer_decoder
} // namespace velora
