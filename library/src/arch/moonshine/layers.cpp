/*
 * Translates the family's weights and hyper-parameters into the records the shared decoder kit
 * takes.
 */
#include "arch/moonshine/layers.h"

#include "common/nn/graph_ops.h"

namespace velora {
namespace moonshine {
moonshine_decoder::DecoderWeights decoder_weights(const MoonshineWeights &w) {
    moonshine_decoder::DecoderWeights d;
    d.token_embd = w.token_embd;
    d.final_norm_w = w.dec_final_norm_w;
    // Points into w rather than copying, so w must outlive the returned view.
    d.blocks = &w.dec_blocks;
    return d;
}

moonshine_decoder::DecoderConfig decoder_config(const MoonshineHParams &hp) {
    // Filled by position: the order must match the field order of DecoderConfig.
    return moonshine_decoder::DecoderConfig{"moonshine",
                                            hp.dec_n_layers,
                                            hp.dec_d_model,
                                            hp.dec_n_heads,
                                            hp.pad_head_dim_to_multiple_of,
                                            hp.partial_rotary_factor,
                                            hp.rope_theta};
}

} // namespace moonshine
} // namespace velora
