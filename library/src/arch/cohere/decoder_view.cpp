// The cohere decoder graphs: the transformer decoder kit's over the cohere tensors, the head tied to
// the token embedding, every message under "cohere".
#include "arch/cohere/graphs.h"

namespace velora {
namespace cohere {

// Passing token_embd as the output projection is what ties the head; only the bias head_b belongs
// to the head alone.
transformer_decoder::DecoderView decoder_view(const CohereWeights &w) { return w.view(w.token_embd, w.head_b); }

// The values are matched to the kit's fields by position, so their order here must follow the
// declaration of DecoderConfig. The activation becomes a flag that is true for relu alone; silu
// and swish both give false, and check_model has refused other names at load.
transformer_decoder::DecoderConfig decoder_config(const CohereHParams &hp) {
    // The head's log-softmax as the file asks; no sub-layer taps.
    return {"cohere",
            hp.dec_n_layers,
            hp.dec_hidden_size,
            hp.dec_n_heads,
            hp.dec_max_seq_len,
            hp.dec_activation == "relu",
            hp.head_log_softmax,
            false};
}

CohereDecoderGraph build_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                        CohereKvCache &cache, int T) {
    return transformer_decoder::build_cross_kv_graph(ctx, decoder_view(w), decoder_config(hp), cache, T);
}

CohereDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                          CohereKvCache &cache, int n_tokens, int n_past, int T, bool want_argmax,
                                          bool flash) {
    return transformer_decoder::build_decoder_graph_kv(ctx, decoder_view(w), decoder_config(hp), cache, n_tokens,
                                                       n_past, T, want_argmax, flash);
}

CohereStepGraph build_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                 CohereKvCache &cache, int max_n_kv, int T, bool flash) {
    return transformer_decoder::build_step_graph(ctx, decoder_view(w), decoder_config(hp), cache, max_n_kv, T, flash);
}

// All sequences share one length, T_max, so shorter encoder outputs have to be padded to it: clips
// of 80 and 100 frames give an input of (H, 100, 2).
CohereDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                                CohereKvCache &cache, int T_max, int n_seq) {
    return transformer_decoder::build_cross_kv_graph_batched(ctx, decoder_view(w), decoder_config(hp), cache, T_max,
                                                             n_seq);
}

// n_kv and T_max hold for the whole batch, and n_seq and T_max have to describe the batch whose
// cross rows are already in the cache.
CohereBatchedStepGraph build_step_graph_batched(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                                CohereKvCache &cache, int n_kv, int T_max, int n_seq, bool flash) {
    return transformer_decoder::build_step_graph_batched(ctx, decoder_view(w), decoder_config(hp), cache, n_kv, T_max,
                                                         n_seq, flash);
}

} // namespace cohere
} // namespace velora
