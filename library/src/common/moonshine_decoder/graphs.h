// The moonshine decoder graphs over an encoder-decoder KV cache: the cross projection, the decoder
// for one or more new tokens, the reusable one-token step, and their batched forms. The builders
// only describe graphs; a refused build logs (opening with the configuration's family name) and
// returns a record whose graph is NULL.
#pragma once

#include <cstdint>
#include <vector>

#include "common/decode/encdec_kv_cache.h"
#include "common/moonshine_decoder/weights.h"
#include "ggml.h"

namespace velora {
namespace moonshine_decoder {

struct DecoderGraph {
    ggml_tensor *token_ids = nullptr;   // I32 (n_tokens)
    ggml_tensor *pos_ids = nullptr;     // I32 (n_tokens)
    ggml_tensor *encoder_out = nullptr; // F32 (D, T_enc[, S]); cross builders only
    ggml_tensor *causal_mask = nullptr; // F32 (n_kv, n_tokens), only for two tokens or more
    ggml_tensor *output = nullptr;      // log-probabilities, or raw logits with the argmax
    ggml_tensor *argmax = nullptr;      // I32 (1): the last position's best token
    std::vector<ggml_tensor *> block_outputs;
    ggml_cgraph *graph = nullptr;
};

struct StepGraph {
    ggml_tensor *token_id = nullptr; // I32 (1)
    ggml_tensor *pos_id = nullptr;   // I32 (1)
    ggml_tensor *kv_idx = nullptr;   // I64 (1): the cache row this step writes
    ggml_tensor *mask = nullptr;     // F16 (max_n_kv, 1)
    ggml_tensor *argmax = nullptr;   // I32 (1)
    int32_t max_n_kv = 0;
    ggml_cgraph *graph = nullptr;
};

struct BatchStepGraph {
    ggml_tensor *token_ids = nullptr;  // I32 (S)
    ggml_tensor *pos_ids = nullptr;    // I32 (S)
    ggml_tensor *kv_idx = nullptr;     // I64 (1, S)
    ggml_tensor *self_mask = nullptr;  // F16 (max_n_kv, 1, 1, S)
    ggml_tensor *cross_mask = nullptr; // F16 (T_enc, 1, 1, S)
    ggml_tensor *argmax = nullptr;     // I32 (S)
    int32_t max_n_kv = 0;
    int32_t n_streams = 0;
    ggml_cgraph *graph = nullptr;
};

// Projects the encoder output ("dec.encoder_out", filled by the caller) into the cache's cross rows.
DecoderGraph build_cross_kv_graph(ggml_context *ctx, const DecoderWeights &w, const DecoderConfig &c,
                                  decode::EncDecKvCache &cache, int T_enc);

// The decoder for n_tokens new tokens after n_past cached rows; their keys and values are written
// into the cache. With `argmax` the raw logits are the output and "dec.argmax" holds the last
// position's best token; without it the output is the log-softmax.
DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const DecoderWeights &w, const DecoderConfig &c,
                                    decode::EncDecKvCache &cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash);

// One reusable one-token step over the first max_n_kv cache rows.
StepGraph build_step_graph(ggml_context *ctx, const DecoderWeights &w, const DecoderConfig &c,
                           decode::EncDecKvCache &cache, int max_n_kv, int T_enc, bool flash);

// The cross projection of n_streams encoder outputs (D x T_enc x S) into a batched cache.
DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const DecoderWeights &w, const DecoderConfig &c,
                                          decode::EncDecKvCache &cache, int T_enc, int n_streams);

// One step of n_streams sequences in lockstep (fused attention only).
BatchStepGraph build_step_graph_batched(ggml_context *ctx, const DecoderWeights &w, const DecoderConfig &c,
                                        decode::EncDecKvCache &cache, int max_n_kv, int T_enc, int n_streams,
                                        bool flash);

} // namespace moonshine_decoder
} // namespace velora
