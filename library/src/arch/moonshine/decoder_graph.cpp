// The moonshine decoder graphs: the decoder kit's builders over the family's weights, with the tied
// head.
#include "arch/moonshine/graphs.h"
#include "arch/moonshine/layers.h"

namespace velora {
namespace moonshine {

// decoder_weights and decoder_config translate the family's structs for the kit. The builders
// below go through the same pair, so given the same w and hp, graphs that share a cache agree on
// its geometry.
MoonshineDecoderGraph build_cross_kv_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                           decode::EncDecKvCache &cache, int T_enc) {
    return moonshine_decoder::build_cross_kv_graph(ctx, decoder_weights(w), decoder_config(hp), cache, T_enc);
}

// n_tokens counts the tokens fed now and n_past those already in the cache: a prompt of 4 tokens
// runs with n_past 0, and the token after it with n_tokens 1 and n_past 4.
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                             decode::EncDecKvCache &cache, int n_tokens, int n_past, int T_enc,
                                             bool argmax, bool flash) {
    return moonshine_decoder::build_decoder_graph_kv(ctx, decoder_weights(w), decoder_config(hp), cache, n_tokens,
                                                     n_past, T_enc, argmax, flash);
}

// Takes a window size, max_n_kv, in place of n_tokens and n_past, so the graph is not tied to one
// position in the text.
MoonshineStepGraph build_step_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                    decode::EncDecKvCache &cache, int max_n_kv, int T_enc, bool flash) {
    return moonshine_decoder::build_step_graph(ctx, decoder_weights(w), decoder_config(hp), cache, max_n_kv, T_enc,
                                               flash);
}

// The batched form differs from the single one only in n_streams; T_enc is one value for all
// streams.
MoonshineDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const MoonshineWeights &w,
                                                   const MoonshineHParams &hp, decode::EncDecKvCache &cache, int T_enc,
                                                   int n_streams) {
    return moonshine_decoder::build_cross_kv_graph_batched(ctx, decoder_weights(w), decoder_config(hp), cache, T_enc,
                                                           n_streams);
}

// Pass the T_enc and n_streams that the batched cross graph was built with, since the steps attend
// over the cross rows held in the same cache.
MoonshineBatchStepGraph build_step_graph_batched(ggml_context *ctx, const MoonshineWeights &w,
                                                 const MoonshineHParams &hp, decode::EncDecKvCache &cache, int max_n_kv,
                                                 int T_enc, int n_streams, bool flash) {
    return moonshine_decoder::build_step_graph_batched(ctx, decoder_weights(w), decoder_config(hp), cache, max_n_kv,
                                                       T_enc, n_streams, flash);
}

} // namespace moonshine
} // namespace velora
