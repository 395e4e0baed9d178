// The canary decoder graphs over the transformer decoder kit.
#include "arch/canary/graphs.h"

namespace velora {
namespace canary {

// The initialiser is positional, so its order must follow the fields of DecoderConfig. The
// activation shrinks to one flag, true for "relu"; this is enough because check_model has already
// refused names other than relu, silu and swish.
transformer_decoder::DecoderConfig decoder_config(const CanaryHParams &hp) {
    // "silu" and "swish" are SiLU; the log-softmax head; the sub-layer outputs tapped.
    return {"canary",
            hp.dec_n_layers,
            hp.dec_d_model,
            hp.dec_n_heads,
            hp.dec_max_position,
            hp.dec_activation == "relu",
            true,
            true};
}

// Cross-attention keys and values depend on the encoder output and not on the tokens, so they can
// be computed once into the cache and read by later decoder graphs.
CanaryDecoderGraph build_cross_kv_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                        CanaryKvCache &cache, int T) {
    return transformer_decoder::build_cross_kv_graph(ctx, w.decoder(), decoder_config(hp), cache, T);
}

// n_tokens counts the tokens fed now and n_past those already cached: a five-token prompt goes in
// with n_past 0, and the next token with n_past 5.
CanaryDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                          CanaryKvCache &cache, int n_tokens, int n_past, int T, bool argmax,
                                          bool flash) {
    return transformer_decoder::build_decoder_graph_kv(ctx, w.decoder(), decoder_config(hp), cache, n_tokens, n_past, T,
                                                       argmax, flash);
}

// Uses the same tensor view and configuration as the builder above, but is sized by n_kv instead
// of a token count and a past length.
CanaryStepGraph build_step_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                 CanaryKvCache &cache, int n_kv, int T, bool flash) {
    return transformer_decoder::build_step_graph(ctx, w.decoder(), decoder_config(hp), cache, n_kv, T, flash);
}

// The batched form of the cross graph, with B as the added size.
CanaryDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                                CanaryKvCache &cache, int T, int B) {
    return transformer_decoder::build_cross_kv_graph_batched(ctx, w.decoder(), decoder_config(hp), cache, T, B);
}

// The batched form of the step graph; it reads the cross entries that the batched builder above
// describes.
CanaryStepBatchedGraph build_step_graph_batched(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                                CanaryKvCache &cache, int n_kv, int T, int B, bool flash) {
    return transformer_decoder::build_step_graph_batched(ctx, w.decoder(), decoder_config(hp), cache, n_kv, T, B,
                                                         flash);
}

} // namespace canary
} // namespace velora
