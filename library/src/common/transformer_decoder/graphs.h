// The transformer decoder's graphs over the encoder-decoder kit's cache: the cross projection (one
// stream or a batch), the decoder over several new tokens (prompt prefill and fresh per-step graphs),
// the reusable one-token step and the batched lockstep step. The builders only describe graphs; a
// refused build logs under the family's name and returns a record whose graph is NULL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/decode/encdec_kv_cache.h"
#include "common/transformer_decoder/weights.h"
#include "ggml.h"

namespace velora {
namespace transformer_decoder {

using KvCache = decode::EncDecKvCache;

// Node capacity of the single-stream graphs (the cross projection, the prompt and the steps); a
// scheduler of this many nodes runs every one of them.
constexpr size_t k_decoder_nodes = 8192;

struct DecoderGraph {
    ggml_tensor *token_ids = nullptr;   // I32 (n)
    ggml_tensor *pos_ids = nullptr;     // I32 (n)
    ggml_tensor *encoder_out = nullptr; // F32 (D, T) of the cross projection
    ggml_tensor *causal_mask = nullptr; // F32 (n_past + n, n), only for n >= 2
    ggml_tensor *output = nullptr;      // F32 (V, n)
    ggml_tensor *argmax = nullptr;      // I32 (1), when asked
    std::array<ggml_tensor *, k_max_layers> block_outputs{};
    std::array<ggml_tensor *, k_max_layers> self_attn_outputs{}; // tapped layers only
    std::array<ggml_tensor *, k_max_layers> cross_attn_outputs{};
    std::array<ggml_tensor *, k_max_layers> ffn_outputs{};
    ggml_cgraph *graph = nullptr;
};

struct StepGraph {
    ggml_tensor *token_id = nullptr; // I32 (1)
    ggml_tensor *pos_id = nullptr;   // I32 (1)
    ggml_tensor *kv_idx = nullptr;   // I64 (1): the cache row written
    ggml_tensor *mask = nullptr;     // F16 (max_n_kv, 1)
    ggml_tensor *argmax = nullptr;   // I32 (1)
    int32_t capacity = 0;
    ggml_cgraph *graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor *token_ids = nullptr;  // I32 (S)
    ggml_tensor *pos_ids = nullptr;    // I32 (S)
    ggml_tensor *kv_idx = nullptr;     // I64 (1, S)
    ggml_tensor *self_mask = nullptr;  // F16 (n_kv, 1, 1, S)
    ggml_tensor *cross_mask = nullptr; // F16 (T_max, 1, 1, S)
    ggml_tensor *argmax = nullptr;     // I32 (S)
    int32_t n_kv = 0;
    int32_t n_seq = 0;
    ggml_cgraph *graph = nullptr;
};

// Whether the layer is one whose sub-layer outputs a tapping decoder graph names.
bool tapped_layer(int layer, int n_layers);

// Projects "dec.encoder_out" (D, T) into every layer's cross rows.
DecoderGraph build_cross_kv_graph(ggml_context *ctx, const DecoderView &w, const DecoderConfig &c, KvCache &cache,
                                  int T);

// The decoder over n_tokens new tokens after n_past cached rows (their keys and values written into
// the cache). With want_argmax the output is the raw logits and "dec.argmax" the last row's best
// token; without it the log-softmax when the configuration asks for it.
DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const DecoderView &w, const DecoderConfig &c, KvCache &cache,
                                    int n_tokens, int n_past, int T, bool want_argmax, bool flash);

// One reusable one-token step over the first max_n_kv cache rows.
StepGraph build_step_graph(ggml_context *ctx, const DecoderView &w, const DecoderConfig &c, KvCache &cache,
                           int max_n_kv, int T, bool flash);

// The cross projection of n_seq encoder outputs (D, T_max, n_seq) into a batched cache.
DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const DecoderView &w, const DecoderConfig &c,
                                          KvCache &cache, int T_max, int n_seq);

// One step of n_seq sequences in lockstep (fused attention only).
BatchedStepGraph build_step_graph_batched(ggml_context *ctx, const DecoderView &w, const DecoderConfig &c,
                                          KvCache &cache, int n_kv, int T_max, int n_seq, bool flash);

} // namespace transformer_decoder
} // namespace velora
