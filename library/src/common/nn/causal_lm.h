// Shared pieces of the decoder-only language models: the self-attention KV cache, the prompt
// context and chunk rules, the causal mask of a prefill chunk, one decoder block in five forms
// (prefill, one-token step, several-token step, batched step, batched prefill), the packing of gate
// and up projections into one weight, and the greedy batched decode loop over a family's step graph.
// Hidden states are [hidden, T] (one sequence) or [hidden, T, n_seq] / [hidden, n_seq] (batched).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
class SessionCore;

namespace causal_lm {

// Keys and values of every layer and sequence. F = n_kv_heads x head_dim elements per position;
// slab (layer l, sequence s) starts at (l x n_seq + s) x n_ctx x F elements.
struct KvCache {
    ggml_tensor *k = nullptr; // "kv_self_k" ("kv_self_k_batched")
    ggml_tensor *v = nullptr; // "kv_self_v" ("kv_self_v_batched")
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    int32_t n_ctx = 0;  // positions per sequence
    int32_t n_past = 0; // filled positions, kept by the families
    int32_t n_pos = 0;  // second position counter of the families
    int32_t n_seq = 0;

    // Frees buffer and context, clears k and v, sets n_past and n_pos to 0.
    void free();
};

struct BlockView {
    ggml_tensor *attn_norm = nullptr; // RMS norm weight before attention
    ggml_tensor *ffn_norm = nullptr;  // RMS norm weight before the feed-forward
    ggml_tensor *wq = nullptr;
    ggml_tensor *wk = nullptr;
    ggml_tensor *wv = nullptr;
    ggml_tensor *wo = nullptr;
    ggml_tensor *q_norm = nullptr;  // optional per-head RMS norm weight
    ggml_tensor *k_norm = nullptr;  // optional
    ggml_tensor *gate_up = nullptr; // [hidden, 2 x intermediate], gate rows first
    ggml_tensor *down = nullptr;
    ggml_tensor *ffn_scale = nullptr; // optional, after the feed-forward norm
};

struct BlockParams {
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0; // divides n_heads
    int32_t head_dim = 0;
    int32_t rope_n_ctx_orig = 0;
    float rms_eps = 0.0f;
    float rope_freq_base = 0.0f;
    // Granite-style scalars; the defaults leave a plain decoder unchanged. The input embeddings
    // (audio rows included) are multiplied by embedding_multiplier, attention scores by
    // attention_multiplier in place of 1 / sqrt(head_dim) (0: that usual scale), both residual
    // branches by residual_multiplier before they are added, and the logits divided by logits_scaling.
    float embedding_multiplier = 1.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 1.0f;
    float logits_scaling = 1.0f;
};

struct BlockOpts {
    bool flash = false;
    bool last_only = false; // feed-forward and output keep only the last position
    int32_t seq_index = 0;  // slab written: layer x n_seq + seq_index
    int32_t n_seq = 1;
    // block_prefill only: attend to this chunk's own keys and values and write no cache (the cache
    // may then be empty); with no mask every position sees every other, a non-causal pass.
    bool cacheless = false;
};

struct GateUpEntry {
    ggml_tensor *gate = nullptr;
    ggml_tensor *up = nullptr;
    ggml_tensor **out = nullptr; // receives the packed tensor
};

struct PackedGateUpHandles {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr; // NULL when every block was aliased
    void free();
};

// Handles of a family's batched step graph.
struct StepBatchedIO {
    ggml_tensor *token_ids = nullptr; // I32 input, one per sequence
    ggml_tensor *positions = nullptr; // I32 input, one per sequence
    ggml_tensor *kv_rows = nullptr;   // I64 input, the cache row each sequence writes
    ggml_tensor *mask = nullptr;      // F16 input [n_kv, n_seq], 0 visible / -inf hidden
    ggml_tensor *out_ids = nullptr;   // I32 output, argmax token per sequence
    ggml_cgraph *graph = nullptr;
};

struct StepBatchedState {
    std::vector<char> active;
    std::vector<int32_t> tokens; // the token each sequence feeds first
    std::vector<int32_t> n_past; // the position of that token
};

struct StepLoopStats {
    int32_t steps = 0;
    int64_t elapsed_us = 0;
};

bool kv_init(KvCache &cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
             ggml_type type);
bool kv_init_batched(KvCache &cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
                     int n_seq, ggml_type type);
// Single caches only; copies the filled positions into a larger cache that takes the old one's place.
bool kv_grow(KvCache &cache, ggml_backend_t backend, int new_n_ctx, int head_dim, int n_kv_heads, int n_layers);

// Capacity for `needed` positions, no more than `max`.
int32_t pick_kv_cache_context(int32_t needed, int32_t max);
// VELORA_PREFILL_CHUNK (1..32768) or 2048.
int32_t prefill_chunk_size();
// t_chunk rows of max_n_kv F16 entries: row i sees columns 0 .. n_past + i.
bool fill_prefill_chunk_mask(ggml_fp16_t *mask, int max_n_kv, int t_chunk, int n_past);

ggml_tensor *block_prefill(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                           const BlockParams &params, KvCache &cache, int layer, int n_tokens, ggml_tensor *mask,
                           ggml_tensor *positions, BlockOpts opts);
ggml_tensor *block_step(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                        const BlockParams &params, KvCache &cache, int layer, int n_attend, ggml_tensor *mask,
                        ggml_tensor *positions, ggml_tensor *rows, bool flash);
ggml_tensor *block_step_n(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                          const BlockParams &params, KvCache &cache, int layer, int n_new, int n_attend,
                          ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *rows, bool flash);
// NULL (error logged) without flash.
ggml_tensor *block_step_batched(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                                const BlockParams &params, KvCache &cache, int layer, int n_attend, int n_seq,
                                ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *rows, bool flash);
// NULL (error logged) without flash.
ggml_tensor *block_prefill_batched(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, const BlockView &view,
                                   const BlockParams &params, KvCache &cache, int layer, int n_tokens, int n_seq,
                                   ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *rows, bool flash);

// Packs each entry's gate and up into one [hidden, 2 x intermediate] weight, in place on the model's
// storage where possible, else copied. Returns VELORA_OK,
// VELORA_ERR_GGUF_LOAD (malformed entry), VELORA_ERR_OUT_OF_MEMORY or VELORA_ERR_BACKEND (placement).
velora_status pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                           const std::vector<GateUpEntry> &entries, PackedGateUpHandles &handles, const char *name);

// Greedy decode of n_seq sequences over a step graph already allocated on `sched`. Appends to
// out_tokens (one list per sequence); stats and stop_reasons may be NULL. Returns 0, 1 (arguments
// that do not fit), 8 (computation failed) or 13 (aborted).
velora_status run_batched_step_loop(SessionCore *session, ggml_backend_sched_t sched, const StepBatchedIO &io,
                                    int n_seq, int n_kv, int32_t eos_id, int max_tokens, const StepBatchedState &state,
                                    std::vector<std::vector<int32_t>> &out_tokens, StepLoopStats *stats,
                                    std::vector<int32_t> *stop_reasons);

} // namespace causal_lm
} // namespace velora
