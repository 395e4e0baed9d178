// The decoder's tensors under a family's names: the position rows and their norm, the blocks and the
// final norm, bound after the family's own token embedding.
#pragma once

#include <cstdint>

#include "catalog_binder.h"
#include "common/transformer_decoder/weights.h"

namespace velora {
namespace transformer_decoder {

// Tensors of one decoder block: three norms, eight projections and two feed-forward products, each
// with its bias.
constexpr int64_t k_block_tensors = 26;

// What a family calls its decoder tensors. A block tensor is `layer` formatted with the layer and
// its tail ("<norm>.weight", "self_attn.q.bias", "<ff_in>.weight", ...).
struct DecoderTensorNames {
    const char *layer = "";     // "%d" then "%s", e.g. "dec.layer.%d.%s"
    const char *norm_self = ""; // the norms before self attention, cross attention and feed-forward
    const char *norm_cross = "";
    const char *norm_ff = "";
    const char *attn_out = ""; // the attention output projection: "self_attn.<attn_out>.weight"
    const char *ff_in = "";    // the feed-forward's products
    const char *ff_out = "";
    const char *final_norm = ""; // "<final_norm>.weight", "<final_norm>.bias"
};

struct DecoderSizes {
    int64_t d_model = 0;
    int64_t d_ff = 0;
    int32_t n_layers = 0;
    int64_t positions = 0; // rows of "dec.embed.pos_enc"
};

// Binds "dec.embed.pos_enc", "dec.embed.norm.weight" and ".bias", then every block in the order its
// record lists them, then the final norm; the binder keeps the first refusal.
void bind_decoder_stack(catalog::Binder &b, const DecoderTensorNames &names, const DecoderSizes &sizes,
                        DecoderTensors &w);

} // namespace transformer_decoder
} // namespace velora
