#include "common/transformer_decoder/catalog.h"

#include <string>

namespace velora {
namespace transformer_decoder {
namespace {

void bind_block(catalog::Binder &b, const DecoderTensorNames &n, const DecoderSizes &sz, int i, DecoderBlock &k) {
    const int64_t D = sz.d_model, F = sz.d_ff;
    auto vec = [&](const std::string &s, int64_t len) {
        return b.get_layer(catalog::k_f32, {len}, n.layer, i, s.c_str());
    };
    auto lin = [&](const std::string &s, int64_t in, int64_t out) {
        return b.get_layer(catalog::k_matrix, {in, out}, n.layer, i, s.c_str());
    };
    const std::string norm_self = n.norm_self, norm_cross = n.norm_cross, norm_ff = n.norm_ff;
    const std::string out = n.attn_out, ff_in = n.ff_in, ff_out = n.ff_out;
    k.norm_self_w = vec(norm_self + ".weight", D);
    k.norm_self_b = vec(norm_self + ".bias", D);
    k.self_q_w = lin("self_attn.q.weight", D, D);
    k.self_q_b = vec("self_attn.q.bias", D);
    k.self_k_w = lin("self_attn.k.weight", D, D);
    k.self_k_b = vec("self_attn.k.bias", D);
    k.self_v_w = lin("self_attn.v.weight", D, D);
    k.self_v_b = vec("self_attn.v.bias", D);
    k.self_out_w = lin("self_attn." + out + ".weight", D, D);
    k.self_out_b = vec("self_attn." + out + ".bias", D);
    k.norm_cross_w = vec(norm_cross + ".weight", D);
    k.norm_cross_b = vec(norm_cross + ".bias", D);
    k.cross_q_w = lin("cross_attn.q.weight", D, D);
    k.cross_q_b = vec("cross_attn.q.bias", D);
    k.cross_k_w = lin("cross_attn.k.weight", D, D);
    k.cross_k_b = vec("cross_attn.k.bias", D);
    k.cross_v_w = lin("cross_attn.v.weight", D, D);
    k.cross_v_b = vec("cross_attn.v.bias", D);
    k.cross_out_w = lin("cross_attn." + out + ".weight", D, D);
    k.cross_out_b = vec("cross_attn." + out + ".bias", D);
    k.norm_ff_w = vec(norm_ff + ".weight", D);
    k.norm_ff_b = vec(norm_ff + ".bias", D);
    k.ff_in_w = lin(ff_in + ".weight", D, F);
    k.ff_in_b = vec(ff_in + ".bias", F);
    k.ff_out_w = lin(ff_out + ".weight", F, D);
    k.ff_out_b = vec(ff_out + ".bias", D);
}

} // namespace

void bind_decoder_stack(catalog::Binder &b, const DecoderTensorNames &names, const DecoderSizes &sizes,
                        DecoderTensors &w) {
    const int64_t D = sizes.d_model;
    w.pos_enc = b.get("dec.embed.pos_enc", catalog::k_f32, {D, sizes.positions});
    w.embed_norm_w = b.get("dec.embed.norm.weight", catalog::k_f32, {D});
    w.embed_norm_b = b.get("dec.embed.norm.bias", catalog::k_f32, {D});
    w.dec_blocks.assign(static_cast<size_t>(sizes.n_layers), DecoderBlock{});
    for (int i = 0; i < sizes.n_layers && b.ok(); ++i)
        bind_block(b, names, sizes, i, w.dec_blocks[static_cast<size_t>(i)]);
    const std::string final_norm = names.final_norm;
    w.final_norm_w = b.get((final_norm + ".weight").c_str(), catalog::k_f32, {D});
    w.final_norm_b = b.get((final_norm + ".bias").c_str(), catalog::k_f32, {D});
}

} // namespace transformer_decoder
} // namespace velora
