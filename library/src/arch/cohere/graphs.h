// Cohere compute graphs: the builders only describe graphs (inputs, wiring, outputs); the caller
// allocates them on its scheduler, fills the inputs, computes and reads the outputs. A refused build
// logs and returns a record whose graph is NULL.
#pragma once

#include <array>
#include <cstdint>

#include "arch/cohere/catalog.h"
#include "arch/cohere/hparams.h"
#include "common/decode/encdec_kv_cache.h"
#include "common/fastconformer/encoder_graph.h"
#include "common/transformer_decoder/encoder_stack.h"
#include "common/transformer_decoder/graphs.h"
#include "ggml.h"

namespace velora {
namespace cohere {

// The decoder's self and cross key/value cache: the encoder-decoder kit's.
using CohereKvCache = decode::EncDecKvCache;

// The output is the bridge's, (H, T).
struct CohereEncoderGraph : transformer_decoder::EncoderGraph {
    ggml_tensor *final_state = nullptr;
};

using CohereDecoderGraph = transformer_decoder::DecoderGraph;
using CohereStepGraph = transformer_decoder::StepGraph;
using CohereBatchedStepGraph = transformer_decoder::BatchedStepGraph;

// The stem, the conformer blocks and the bridge over n_mel_frames frames. kv_type: F32, F16 or
// GGML_TYPE_COUNT (the blocks' own choice).
CohereEncoderGraph build_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                       int n_mel_frames, ggml_type kv_type, const char *backend_name);

// Projects "dec.encoder_out" (H, T) into every layer's cross rows.
CohereDecoderGraph build_cross_kv_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                        CohereKvCache &cache, int T);

// The decoder as the transformer decoder kit sees it: the head tied to the token embedding, every
// message under "cohere".
transformer_decoder::DecoderView decoder_view(const CohereWeights &w);
transformer_decoder::DecoderConfig decoder_config(const CohereHParams &hp);

// The decoder graphs are the transformer decoder kit's over this model's tensors (its head tied to
// the token embedding).

// The decoder over n_tokens new tokens after n_past cached rows (their keys and values written into
// the cache). With want_argmax the output is the raw logits and "dec.argmax" the last row's best
// token; without it the log-softmax when the head asks for it.
CohereDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                          CohereKvCache &cache, int n_tokens, int n_past, int T, bool want_argmax,
                                          bool flash);

// One reusable one-token step over the first max_n_kv cache rows.
CohereStepGraph build_step_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                 CohereKvCache &cache, int max_n_kv, int T, bool flash);

// The cross projection of n_seq encoder outputs (H, T_max, n_seq) into a batched cache.
CohereDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                                CohereKvCache &cache, int T_max, int n_seq);

// One step of n_seq sequences in lockstep (fused attention only).
CohereBatchedStepGraph build_step_graph_batched(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                                CohereKvCache &cache, int n_kv, int T_max, int n_seq, bool flash);

} // namespace cohere
} // namespace velora
