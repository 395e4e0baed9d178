// Key/value cache of an encoder-decoder (self and cross attention) and the persistent encoder output
// of a session: tensors in their own backend buffers, so that compute contexts can be reset between
// graphs. Log lines open with the caller's family name.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace velora {
namespace decode {

// Self and cross keys and values, 1-D, all of one element type (F32 or F16).
// Single stream: self row of layer l, position p at (l * n_ctx + p) * D; cross row of layer l,
// frame t at (l * n_cross_rows + t) * D. Batched (n_seq streams): self at
// (((l * n_seq) + s) * n_ctx + p) * D, cross at (((l * n_seq) + s) * n_cross + t) * D.
struct EncDecKvCache {
    EncDecKvCache() = default;
    EncDecKvCache(const EncDecKvCache &) = delete;
    EncDecKvCache &operator=(const EncDecKvCache &) = delete;
    ~EncDecKvCache() { free(); }

    // Releases everything and returns to the empty state.
    void free();

    ggml_tensor *self_k = nullptr;
    ggml_tensor *self_v = nullptr;
    ggml_tensor *cross_k = nullptr;
    ggml_tensor *cross_v = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0; // self rows per stream and layer
    int32_t n_seq = 1; // streams
    int32_t n_past[2] = {0, 0};
    int32_t n_cross = 0;      // encoder frames the cross rows were sized for
    int32_t n_cross_rows = 0; // allocated cross rows per stream and layer
    bool cross_ready = false;
};

// The encoder output of the current window: F32 [n_state, n_frames] named "enc_out".
struct EncoderOutput {
    EncoderOutput() = default;
    EncoderOutput(const EncoderOutput &) = delete;
    EncoderOutput &operator=(const EncoderOutput &) = delete;
    ~EncoderOutput() { free(); }

    void free();

    ggml_tensor *tensor = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_state = 0;
    int32_t n_frames = 0;
};

// Single-stream cache with n_cross raised to a multiple of 256 cross rows, cleared to zero.
// Does not free an earlier cache. False after an error line.
bool kv_cache_init(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type, const char *family);

// A single-stream cache made to hold at least `n_ctx` self rows per layer: a larger one keeps its
// self rows, cross rows and positions. False after an error line (the cache is then unchanged).
bool kv_cache_grow(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int d_model, int n_layers,
                   const char *family);

// n_seq streams with exactly n_cross cross rows each; n_seq of 1 or less is kv_cache_init.
bool kv_cache_init_batched(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_seq, ggml_type type, const char *family);

// Keeps a batched cache that already has these stream, cross and self sizes, cleared to zero with its
// positions reset; otherwise replaces it through kv_cache_init_batched. False after an error line.
bool kv_cache_reuse_or_init_batched(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                                    int n_layers, int n_seq, ggml_type type, const char *family);

// Replaces the encoder output with a fresh tensor of the given dimensions. False after an error line.
bool enc_out_init(EncoderOutput &enc_out, ggml_backend_t backend, int n_state, int n_frames, const char *family);

} // namespace decode
} // namespace velora
