// Whisper compute graphs: the builders only describe graphs (inputs, wiring, outputs); the caller
// allocates them on its scheduler, fills the inputs, computes and reads the outputs. A refused build
// logs and returns a record whose graph is NULL.
#pragma once

#include <vector>

#include "arch/whisper/catalog.h"
#include "arch/whisper/hparams.h"
#include "common/decode/encdec_kv_cache.h"
#include "common/whisper_encoder/graph.h"
#include "ggml.h"

namespace velora {
namespace whisper {

// Intermediate tensors are found by their names (ggml_graph_get_tensor), for debug dumps and tests.
using WhisperEncoderGraph = whisper_encoder::EncoderGraph;

struct WhisperDecoderGraph {
    ggml_tensor *token_ids = nullptr;   // I32 (n_tokens)
    ggml_tensor *encoder_out = nullptr; // F32 (D, T_enc)
    ggml_tensor *causal_mask = nullptr; // F32 (n_kv span, n_tokens); additive
    ggml_tensor *cross_mask = nullptr;  // F32 (cross rows, n_tokens); additive
    ggml_tensor *output = nullptr;      // logits (V, n_tokens): log-probabilities unless raw
    std::vector<ggml_tensor *> block_outputs;
    ggml_cgraph *graph = nullptr;
};

struct WhisperStepGraph {
    ggml_tensor *token_id = nullptr;   // I32 (1), or (S) batched
    ggml_tensor *pos_id = nullptr;     // I32 (1), or (S)
    ggml_tensor *kv_idx = nullptr;     // I64 (1): the cache row this step writes; (1, S) batched
    ggml_tensor *self_mask = nullptr;  // F16 (max_n_kv, 1); (max_n_kv, 1, 1, S) batched
    ggml_tensor *cross_mask = nullptr; // F32 (cross rows, 1) when needed; F16 (T_enc, 1, 1, S) batched
    ggml_tensor *output = nullptr;     // raw logits (V), or (V, S)
    int32_t max_n_kv = 0;
    int32_t n_streams = 0; // set by the batched builder
    ggml_cgraph *graph = nullptr;
};

// The encoder over n_mel_frames (even; T_enc = n_mel_frames / 2 within the position limit).
WhisperEncoderGraph build_encoder_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                        int n_mel_frames, bool flash);

// The decoder over a whole token sequence without a cache; output: log-probabilities per position.
WhisperDecoderGraph build_decoder_prefill_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                                int seq_len, int T_enc, bool flash);

// Projects the encoder output into the cache's cross keys and values.
WhisperDecoderGraph build_cross_kv_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                         decode::EncDecKvCache &cache, ggml_tensor *encoder_out, int T_enc);

// The decoder for n_tokens new tokens after n_past cached rows; writes their keys and values into
// the cache. The attention span is padded to kv_granule (a power of two; below 2: no padding).
WhisperDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                           decode::EncDecKvCache &cache, int n_tokens, int n_past, int T_enc,
                                           int kv_granule, bool raw_logits, bool flash);

// One reusable one-token step over the first max_n_kv cache rows; token, position, cache row and
// mask are inputs.
WhisperStepGraph build_step_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                  decode::EncDecKvCache &cache, int max_n_kv, int T_enc, bool flash);

// The cross projection of n_streams encoder outputs into a batched cache.
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                                 decode::EncDecKvCache &cache, int T_enc, int n_streams);

// One step of n_streams sequences in lockstep (fused attention only).
WhisperStepGraph build_step_graph_batched(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                          decode::EncDecKvCache &cache, int max_n_kv, int T_enc, int n_streams,
                                          bool flash);

} // namespace whisper
} // namespace velora
