// The runners of the moonshine_streaming graphs on a session: encoding PCM (one window, or a whole
// clip in windows), the adapter over a range of frames, the cross keys and values of new frames,
// and the greedy decoder that both the live stream and the offline run use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "arch/moonshine_streaming/moonshine_streaming_session.h"
#include "velora.h"

namespace velora {
namespace moonshine_streaming {

constexpr const char k_family[] = "moonshine_streaming";
constexpr size_t k_sched_nodes = 16384; // graph nodes of the session's scheduler

// Compute-context sizes of the graphs.
constexpr uint64_t k_ctx_encoder = 16u << 20;
constexpr uint64_t k_ctx_adapter = 4u << 20;
constexpr uint64_t k_ctx_cross_proj = 8u << 20;
constexpr uint64_t k_ctx_cross_commit = 8u << 20;
constexpr uint64_t k_ctx_cross_clip = 4u << 20;
constexpr uint64_t k_ctx_step = 4u << 20;
constexpr uint64_t k_ctx_batch_cross = 8u << 20;
constexpr uint64_t k_ctx_batch_step = 16u << 20;

// Encoder windows of a whole clip: VELORA_MOONSHINE_STREAMING_ENC_WINDOW when it parses to 1 ..
// 1048576, else 1024.
int32_t encoder_window_frames();

// The session's scheduler, made on first need; false after "moonshine_streaming:
// ggml_backend_sched_new failed".
bool ensure_sched(MoonshineStreamingSession &s, const MoonshineStreamingModel &m);

// Encodes n_samples (a multiple of frame_len) in one graph: out gets D x out_T floats.
velora_status encode_window_to_host(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm,
                                    int n_samples, bool dump, std::vector<float> &out, int &out_T);

// Encodes a whole clip, in windows of encoder_window_frames() with their left and right context when
// it is longer than one window and its contexts.
velora_status encode_pcm_to_host(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm,
                                 int n_samples, bool dump, std::vector<float> &out, int &out_T);

// The adapter over n encoder frames (D floats each) at positions start .. start + n - 1: out gets
// U x n floats. VELORA_ERR_AUDIO_TOO_LONG past the position table.
velora_status apply_adapter_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *frames,
                                   int n, int start, bool dump, std::vector<float> &out);

// Appends the cross keys and values of n adapted frames (U floats each) to the per-layer lists.
velora_status project_cross_kv_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                                      const float *adapted, int n, std::vector<std::vector<float>> &k_lists,
                                      std::vector<std::vector<float>> &v_lists);

// The token budget of a decode over T encoder frames: 6.5 tokens a second of the audio they cover,
// plus 24, at most max_position_embeddings.
int32_t token_budget(const MoonshineStreamingHParams &hp, int32_t T);

// Greedy decoding against a cache whose cross entries for T frames are in place; writes the
// session's result (the caller has cleared it). quiet: stops are logged at debug level.
velora_status decode_from_kv_cache(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T,
                                   bool dump_first_step, bool quiet);

} // namespace moonshine_streaming
} // namespace velora
