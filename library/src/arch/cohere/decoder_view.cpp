// The cohere decoder graphs: the transformer decoder kit's over the cohere tensors, the head tied to
// the token embedding, every message under "cohere".
#include "arch/cohere/graphs.h"

namespace velora {
namespace cohere {

transformer_decoder::DecoderView decoder_view(const CohereWeights &w) {
    transformer_decoder::DecoderView v;
    v.token_embd = w.token_embd;
    v.pos_enc = w.pos_enc;
    v.embed_norm_w = w.embed_norm_w;
    v.embed_norm_b = w.embed_norm_b;
    v.blocks = &w.dec_blocks;
    v.final_norm_w = w.final_norm_w;
    v.final_norm_b = w.final_norm_b;
    v.head_w = w.token_embd;
    v.head_b = w.head_b;
    return v;
}

transformer_decoder::DecoderConfig decoder_config(const CohereHParams &hp) {
    transformer_decoder::DecoderConfig c;
    c.family = "cohere";
    c.n_layers = hp.dec_n_layers;
    c.d_model = hp.dec_hidden_size;
    c.n_heads = hp.dec_n_heads;
    c.max_positions = hp.dec_max_seq_len;
    c.relu = hp.dec_activation == "relu";
    c.log_softmax = hp.head_log_softmax;
    return c;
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

CohereDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                                CohereKvCache &cache, int T_max, int n_seq) {
    return transformer_decoder::build_cross_kv_graph_batched(ctx, decoder_view(w), decoder_config(hp), cache, T_max,
                                                             n_seq);
}

CohereBatchedStepGraph build_step_graph_batched(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                                CohereKvCache &cache, int n_kv, int T_max, int n_seq, bool flash) {
    return transformer_decoder::build_step_graph_batched(ctx, decoder_view(w), decoder_config(hp), cache, n_kv, T_max,
                                                         n_seq, flash);
}

} // namespace cohere
} // namespace velora
