// The cache-aware streaming encoder: one chunk of mel frames through the causal pre-encoder and the
// conformer blocks, each block reading its attention and convolution context from the caches of
// earlier chunks and writing the caches for the next one; and the host rules of its inputs.
#pragma once

#include <vector>

#include "arch/parakeet/catalog.h"
#include "arch/parakeet/hparams.h"
#include "ggml.h"

namespace velora {
namespace parakeet {

// Per-layer cache tensors handed to the builder (inputs) and returned by it (outputs).
struct StreamingEncoderCacheIO {
    std::vector<ggml_tensor *> channel_in, time_in;   // [d_model, T_cache], [k - 1, d_model]
    std::vector<ggml_tensor *> channel_out, time_out; // filled by the builder
    std::vector<ggml_tensor *> k_in, v_in;            // [d_model, T_cache]; key/value mode when given
    std::vector<ggml_tensor *> k_out, v_out;          // filled by the builder in key/value mode
    std::vector<ggml_tensor *> pos_proj;              // memoised projections [d_head, P, n_heads]
    int32_t memo_positions = -1;                      // P of the memo; -1 none
};

struct StreamingEncoderBuild {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *mel_in = nullptr;    // [m, num_mels]
    ggml_tensor *pos_emb = nullptr;   // [d_model, T_cache + 2T - 1]; NULL when the memo is used
    ggml_tensor *attn_mask = nullptr; // [T_cache + T, T]
    ggml_tensor *prompt = nullptr;    // [num_prompts, T]
    ggml_tensor *spk_mask = nullptr;  // [1, T]
    ggml_tensor *bg_mask = nullptr;   // [1, T]
    ggml_tensor *output = nullptr;    // [d_model, T]
    bool kv_mode = false;
    int32_t n_frames = 0; // T, encoder frames of the chunk
    int32_t t_cache = 0;
};

// Builds the graph of one chunk of m mel frames whose first d pre-encoded frames are dropped.
// attention_type: F32, F16 or GGML_TYPE_COUNT (the block's choice). A refused build logs and
// returns NULL handles. Key/value mode is used when tensor dumps are off and io carries key and
// value caches for every layer.
StreamingEncoderBuild build_encoder_graph_streaming(ggml_context *ctx, const ParakeetWeights &w,
                                                    const ParakeetHParams &hp, int m, int d,
                                                    StreamingEncoderCacheIO &io, ggml_type attention_type,
                                                    const char *backend_name, bool speaker_masks);

// Additive mask of T query rows over K = T_cache + T keys (0 allowed, -inf masked): the query of row r
// sits at key T_cache + r in chunk c = (T_cache + r) / (R + 1); key h is allowed when it holds a
// valid cache frame or a new frame, lies no more than L / (R + 1) chunks before c, and not after c.
std::vector<float> streaming_attention_mask(int T, int t_cache, int valid_cache, int left, int right);

// Relative positions of a chunk: P = T_cache + 2T - 1 rows, row k at position T_cache + T - 1 - k.
void fill_streaming_pos_table(std::vector<float> &table, int d_model, int t_cache, int T);

} // namespace parakeet
} // namespace velora
