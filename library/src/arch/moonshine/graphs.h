// Moonshine compute graphs: the builders only describe graphs (inputs, wiring, outputs); the caller
// allocates them on its scheduler, fills the inputs, computes and reads the outputs. A refused build
// logs and returns a record whose graph is NULL.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine/catalog.h"
#include "arch/moonshine/hparams.h"
#include "common/decode/encdec_kv_cache.h"
#include "common/moonshine_decoder/graphs.h"
#include "ggml.h"

namespace velora {
namespace moonshine {

struct MoonshineEncoderGraph {
    ggml_tensor *audio_in = nullptr; // F32 (n_samples)
    ggml_tensor *pos_ids = nullptr;  // I32 (T_enc): 0 .. T_enc - 1
    ggml_tensor *output = nullptr;   // F32 (D, T_enc)
    std::vector<ggml_tensor *> block_outputs;
    ggml_cgraph *graph = nullptr;
    int32_t T_enc = 0;
};

// The decoder graphs are the moonshine decoder kit's.
using MoonshineDecoderGraph = moonshine_decoder::DecoderGraph;
using MoonshineStepGraph = moonshine_decoder::StepGraph;
using MoonshineBatchStepGraph = moonshine_decoder::BatchStepGraph;

// The stem and encoder blocks over n_samples of 16 kHz audio.
// Whether the stem makes at least one encoder frame of n_samples; logs the refusal when it does not.
bool stem_takes(const MoonshineHParams &hp, int n_samples);

MoonshineEncoderGraph build_encoder_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                          int n_samples, bool flash);

// Projects the encoder output ("dec.encoder_out", filled by the caller) into the cache's cross rows.
MoonshineDecoderGraph build_cross_kv_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                           decode::EncDecKvCache &cache, int T_enc);

// The decoder for n_tokens new tokens after n_past cached rows; their keys and values are written
// into the cache. With `argmax` the raw logits are the output and "dec.argmax" holds the last
// position's best token; without it the output is the log-softmax.
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                             decode::EncDecKvCache &cache, int n_tokens, int n_past, int T_enc,
                                             bool argmax, bool flash);

// One reusable one-token step over the first max_n_kv cache rows.
MoonshineStepGraph build_step_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                    decode::EncDecKvCache &cache, int max_n_kv, int T_enc, bool flash);

// The cross projection of n_streams encoder outputs (D x T_enc x S) into a batched cache.
MoonshineDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const MoonshineWeights &w,
                                                   const MoonshineHParams &hp, decode::EncDecKvCache &cache, int T_enc,
                                                   int n_streams);

// One step of n_streams sequences in lockstep (fused attention only).
MoonshineBatchStepGraph build_step_graph_batched(ggml_context *ctx, const MoonshineWeights &w,
                                                 const MoonshineHParams &hp, decode::EncDecKvCache &cache, int max_n_kv,
                                                 int T_enc, int n_streams, bool flash);

} // namespace moonshine
} // namespace velora
