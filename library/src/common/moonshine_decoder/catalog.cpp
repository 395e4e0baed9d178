/*
 * Fills a vector of decoder blocks with tensor handles, asking the binder for each tensor by its
 * layer-numbered name, allowed types and expected shape.
 */
#include "common/moonshine_decoder/catalog.h"

namespace velora {
namespace moonshine_decoder {

using catalog::k_f32;
using catalog::k_matrix;

bool bind_decoder_blocks(catalog::Binder &b, std::vector<DecoderBlock> &blocks, int n_layers, int64_t d, int64_t ffn) {
    // Drops handles from an earlier call; a zero or negative n_layers leaves the list empty
    // instead of wrapping to a huge size.
    blocks.assign(static_cast<size_t>(n_layers > 0 ? n_layers : 0), DecoderBlock{});
    for (int i = 0; i < n_layers && b.ok(); ++i) {
        DecoderBlock &k = blocks[static_cast<size_t>(i)];
        b.bind_layer(k.self_norm_w, "dec.blocks.%d.norm_self.weight", i, k_f32, {d});
        b.bind_layer(k.cross_norm_w, "dec.blocks.%d.norm_cross.weight", i, k_f32, {d});
        b.bind_layer(k.ffn_norm_w, "dec.blocks.%d.norm_ffn.weight", i, k_f32, {d});
        b.bind_layer(k.self_q_w, "dec.blocks.%d.self_attn.q.weight", i, k_matrix, {d, d});
        b.bind_layer(k.self_k_w, "dec.blocks.%d.self_attn.k.weight", i, k_matrix, {d, d});
        b.bind_layer(k.self_v_w, "dec.blocks.%d.self_attn.v.weight", i, k_matrix, {d, d});
        b.bind_layer(k.self_out_w, "dec.blocks.%d.self_attn.out.weight", i, k_matrix, {d, d});
        b.bind_layer(k.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", i, k_matrix, {d, d});
        b.bind_layer(k.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", i, k_matrix, {d, d});
        b.bind_layer(k.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", i, k_matrix, {d, d});
        b.bind_layer(k.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", i, k_matrix, {d, d});
        // Shapes are in ggml order, input width first. fc1 yields 2 x ffn values because the gated
        // unit uses one half to scale the other, so fc2 reads ffn: with d=4 and ffn=8, fc1 maps 4
        // to 16 and fc2 maps 8 to 4.
        b.bind_layer(k.fc1_w, "dec.blocks.%d.ffn.fc1.weight", i, k_matrix, {d, 2 * ffn});
        b.bind_layer(k.fc1_b, "dec.blocks.%d.ffn.fc1.bias", i, k_f32, {2 * ffn});
        b.bind_layer(k.fc2_w, "dec.blocks.%d.ffn.fc2.weight", i, k_matrix, {ffn, d});
        b.bind_layer(k.fc2_b, "dec.blocks.%d.ffn.fc2.bias", i, k_f32, {d});
    }
    return b.ok();
}

} // namespace moonshine_decoder
} // namespace velora
