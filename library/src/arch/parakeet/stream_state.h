// State that a parakeet stream keeps in its session between calls: the encoder caches and chunk
// geometry of cache-aware streaming, the streaming decoder carry, the compiled chunk graph, and the
// window counters of buffered streaming.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace velora {
namespace parakeet {

// Per-layer encoder caches of a cache-aware stream with its chunk geometry. Move-assignable, so that
// per-speaker copies can be swapped in and out of a session.
struct ParakeetStreamingCaches {
    ParakeetStreamingCaches() = default;
    ParakeetStreamingCaches(const ParakeetStreamingCaches &) = delete;
    ParakeetStreamingCaches &operator=(const ParakeetStreamingCaches &) = delete;
    ParakeetStreamingCaches(ParakeetStreamingCaches &&other) noexcept { *this = std::move(other); }
    ParakeetStreamingCaches &operator=(ParakeetStreamingCaches &&other) noexcept;
    ~ParakeetStreamingCaches() { release(); }
    // Frees the cache tensors and the memo; the plain fields stay.
    void release();
    // Frees the memo only (key -1).
    void release_memo();

    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<ggml_tensor *> last_channel; // [d_model, T_cache]: attention inputs (tensor dumps on)
    std::vector<ggml_tensor *> last_time;    // [k - 1, d_model]: convolution left context
    std::vector<ggml_tensor *> last_k;       // [d_model, T_cache]: projected keys (tensor dumps off)
    std::vector<ggml_tensor *> last_v;       // [d_model, T_cache]: projected values
    ggml_context *memo_ctx = nullptr;        // memoised positional projections, one per layer
    ggml_backend_buffer_t memo_buffer = nullptr;
    std::vector<ggml_tensor *> memo;
    int32_t memo_key = -1; // positions the memo was filled for; -1 none
    int32_t valid_cache_frames = 0;
    int64_t consumed_mel = 0;      // D: absolute mel frame of the next new frame
    int64_t discarded_samples = 0; // C: absolute index of the first sample still buffered
    int32_t right = 0;             // R, encoder frames
    int32_t left = 0;              // L, encoder frames
    int32_t first_new = 0;         // new mel frames of the first chunk
    int32_t later_new = 0;         // new mel frames of later chunks
    int32_t first_input = 0;       // input frames of the first chunk
    int32_t later_input = 0;       // new frames plus the pre-encode cache
    int32_t first_drop = 0;        // always 0
    int32_t later_drop = 0;
    bool first_chunk = true;
    int32_t chunk_counter = 0;
    bool allocated = false;
};

// The predictor carry of a streaming RNN-T decode; move-assignable like the caches.
struct ParakeetStreamingDecoderState {
    LstmState lstm;
    int32_t last_token = -1;
    int64_t frame_offset = 0; // encoder frame of the next frame decoded
    bool fresh = true;
};

// The last compiled chunk graph and the keys it was built for; it lives in the session's compute
// context, so any free of that context clears it. The graph reads and writes the cache tensors it was
// built with, so the caches it was built for are one of its keys.
struct StreamingGraphCache {
    void clear() { *this = StreamingGraphCache{}; }

    bool valid = false;
    ggml_cgraph *graph = nullptr;
    ggml_tensor *mel_in = nullptr;
    ggml_tensor *attn_mask = nullptr;
    ggml_tensor *pos_emb = nullptr;
    ggml_tensor *prompt = nullptr;
    ggml_tensor *spk_mask = nullptr;
    ggml_tensor *bg_mask = nullptr;
    ggml_tensor *output = nullptr;
    std::vector<ggml_tensor *> channel_out, time_out, k_out, v_out;
    int32_t input_frames = 0;
    int32_t drop = 0;
    int32_t memo_key = -1;
    int32_t attention_type = 0;
    bool masks = false;
    const ggml_context *caches = nullptr; // the context of the cache tensors it reads and writes
};

// Window state of a buffered stream, all sample counts from the stream's first sample unless noted.
struct BufferedStreamState {
    bool active = false;
    int32_t left = 0, chunk = 0, right = 0; // encoder frames
    int64_t left_samples = 0, chunk_samples = 0, right_samples = 0;
    int64_t next_chunk_start = 0; // first sample not yet taken as new audio
    int64_t left_held = 0;        // samples of left context in the current window
    int64_t previous_centre = 0;  // centre of the previous window plus a final window's silence
    int64_t pending_right = 0;    // taken as right context, not yet decoded as centre
    bool first_window_emitted = false;
    int32_t window_counter = 0;
    int64_t buffer_start = 0; // stream sample held at the front of the PCM buffer
};

// How far a stream's result has been built from its stream tokens; the result grows by the tokens
// that came after.
struct StreamResultProgress {
    size_t tokens = 0;           // stream tokens already in the result
    std::vector<int32_t> source; // the stream token of every result token
    bool blank_held = false;     // the full text ended in blanks that wait for the next character
    size_t text_bytes = 0;       // the full and raw texts as this record left them
    size_t raw_bytes = 0;
    size_t clamp_from = 0; // first result token that ended past the received audio
};

} // namespace parakeet
} // namespace velora
