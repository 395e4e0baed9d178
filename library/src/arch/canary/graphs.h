// Canary compute graphs: the builders only describe graphs (inputs, wiring, outputs); the caller
// allocates them on its scheduler, fills the inputs, computes and reads the outputs. A refused build
// logs and returns a record whose graph is NULL.
#pragma once

#include <cstdint>

#include "arch/canary/catalog.h"
#include "arch/canary/hparams.h"
#include "common/decode/encdec_kv_cache.h"
#include "common/fastconformer/encoder_graph.h"
#include "common/transformer_decoder/encoder_stack.h"
#include "common/transformer_decoder/graphs.h"
#include "ggml.h"

namespace velora {
namespace canary {

// The decoder's self and cross key/value cache: the encoder-decoder kit's.
using CanaryKvCache = decode::EncDecKvCache;
using CanaryDecoderGraph = transformer_decoder::DecoderGraph;
using CanaryStepGraph = transformer_decoder::StepGraph;
using CanaryStepBatchedGraph = transformer_decoder::BatchedStepGraph;

// The output is "enc.final" at the decoder's width.
struct CanaryEncoderGraph : transformer_decoder::EncoderGraph {
    ggml_tensor *native = nullptr; // F32 (d, T): after the last block, before the projection
};

// The stem, the conformer blocks and the optional projection over n_mel_frames frames. kv_type:
// F32, F16 or GGML_TYPE_COUNT (the blocks' own choice).
CanaryEncoderGraph build_encoder_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                       int n_mel_frames, ggml_type kv_type, bool flash, const char *backend_name);

// The decoder graphs: the transformer decoder kit's over this model's tensors, messages under
// "canary", sub-layer outputs of the first, middle and last layer tapped.
transformer_decoder::DecoderConfig decoder_config(const CanaryHParams &hp);

CanaryDecoderGraph build_cross_kv_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                        CanaryKvCache &cache, int T);
CanaryDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                          CanaryKvCache &cache, int n_tokens, int n_past, int T, bool argmax,
                                          bool flash);
CanaryStepGraph build_step_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                 CanaryKvCache &cache, int n_kv, int T, bool flash);
CanaryDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                                CanaryKvCache &cache, int T, int B);
CanaryStepBatchedGraph build_step_graph_batched(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                                CanaryKvCache &cache, int n_kv, int T, int B, bool flash);

} // namespace canary
} // namespace velora
