// The moonshine_streaming decoder graphs: the decoder kit's builders over the family's weights, with
// the separate output head.
#include "arch/moonshine_streaming/graphs.h"

namespace velora {
namespace moonshine_streaming {

// Passes each graph request to the moonshine_decoder kit, converting the family's weights and
// hyper-parameters to the kit's own types on every call. The greedy loop uses the first two
// builders: one makes a graph for a given n_past, the other a step graph over a window of n_kv
// positions. The batched pair takes a sequence count and the longest encoder length instead.
// Building adds tensors to ctx; allocating and computing are left to the caller.
DecoderBuild build_decoder_graph_kv(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                    const MoonshineStreamingHParams &hp, MoonshineStreamingKvCache &cache, int n_tokens,
                                    int n_past, int T, bool want_argmax, bool use_flash) {
    return moonshine_decoder::build_decoder_graph_kv(ctx, decoder_weights(w), decoder_config(hp), cache, n_tokens,
                                                     n_past, T, want_argmax, use_flash);
}

StepBuild build_step_graph(ggml_context *ctx, const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp,
                           MoonshineStreamingKvCache &cache, int n_kv, int T, bool use_flash) {
    return moonshine_decoder::build_step_graph(ctx, decoder_weights(w), decoder_config(hp), cache, n_kv, T, use_flash);
}

CrossKVBuild build_cross_kv_graph_batched(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                          const MoonshineStreamingHParams &hp, MoonshineStreamingKvCache &cache,
                                          int T_max, int n_seq) {
    // The kit returns its general graph type; only the input to fill with encoder output and the
    // graph to compute are handed on, as this graph is run to write the cache.
    moonshine_decoder::DecoderGraph g = moonshine_decoder::build_cross_kv_graph_batched(
        ctx, decoder_weights(w), decoder_config(hp), cache, T_max, n_seq);
    return CrossKVBuild{g.encoder_out, g.graph};
}

StepBatchedBuild build_step_graph_batched(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                          const MoonshineStreamingHParams &hp, MoonshineStreamingKvCache &cache,
                                          int n_kv, int T_max, int n_seq, bool use_flash) {
    return moonshine_decoder::build_step_graph_batched(ctx, decoder_weights(w), decoder_config(hp), cache, n_kv, T_max,
                                                       n_seq, use_flash);
}

} // namespace moonshine_streaming
} // namespace velora
