// The cohere_v2 decoder: the per-stream key/value cache, the graph that fills its cross half, and
// the multi-stream decoder graph in its general form and its static one-token step form.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/cohere_v2/encoder_graph.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace velora {
namespace cohere_v2 {

struct KvCache {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor *self_k_cache = nullptr;  // [Dh, n_ctx, G, Ld]
    ggml_tensor *self_v_cache = nullptr;  // [n_ctx, Dh, G, Ld], positions fastest
    ggml_tensor *cross_k_cache = nullptr; // [Dh, n_enc, H, Ld]
    ggml_tensor *cross_v_cache = nullptr; // [n_enc, Dh, H, Ld], frames fastest
    ggml_type type = GGML_TYPE_F32;
    int32_t n_ctx = 0;
    int32_t n_enc = 0;

    KvCache() = default;
    KvCache(const KvCache &) = delete;
    KvCache &operator=(const KvCache &) = delete;
    ~KvCache() { free(); }

    // Frees what the cache held, then makes the four tensors in one cleared buffer on the backend;
    // false (the cache left empty) when the context or the buffer cannot be made.
    bool init(ggml_backend_t backend, const HParams &hp, int32_t n_ctx, int32_t n_enc, ggml_type type);
    void free();
};

struct DecStream {
    KvCache *cache = nullptr;
    int32_t n_past = 0;
};

struct DecodeOptions {
    int32_t n_tokens = 1;
    bool pad_matmul_inputs = false;
    bool dump = false;
    bool dump_mlp = false;
    int32_t static_step = 0; // above 0: the static one-token step form
    int32_t kv_window = 0;   // static form: cache positions attended (below 1 or above n_ctx: n_ctx)
};

struct DecodeGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *tokens = nullptr;   // I32 [N]
    ggml_tensor *rope_cos = nullptr; // F32 [Dh, N] (general form)
    ggml_tensor *rope_sin = nullptr;
    ggml_tensor *causal_mask = nullptr; // F32 [n_past(0) + E, E], only when E > 1
    ggml_tensor *logits = nullptr;      // F32 [V, N]
    ggml_tensor *next_tokens = nullptr; // I32 [N]
    ggml_tensor *positions = nullptr;   // static form: I32 [N]
    std::vector<ggml_tensor *> k_rows, v_rows, step_masks;
    DumpList dumps;
};

struct CrossKvGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *enc_in = nullptr; // F32 [D, n_enc]
};

CrossKvGraph build_cross_kv_graph(ggml_context *ctx, const Weights &w, const HParams &hp, const KvCache &cache);

DecodeGraph build_decode_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                               const std::vector<DecStream> &streams, const DecodeOptions &opt);

// The general form's inputs: tokens (stream after stream), rotary tables, the causal mask.
void fill_decode_inputs(const DecodeGraph &g, const HParams &hp, const std::vector<DecStream> &streams,
                        int32_t n_tokens, const std::vector<int32_t> &tokens);

// The static form's inputs: tokens, positions, cache rows and indices, step masks.
void fill_static_step_inputs(const DecodeGraph &g, const HParams &hp, const std::vector<DecStream> &streams,
                             const std::vector<int32_t> &tokens);

// Positions a static step graph attends in a cache of n_ctx positions.
int32_t step_window(int32_t n_ctx, int32_t kv_window);

} // namespace cohere_v2
} // namespace velora
