// Running whisper graphs on a session's scheduler: creating the scheduler, allocating, computing,
// moving inputs and outputs, and the backend facts that choose the decoding route.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace whisper {

class WhisperModel;
class WhisperSession;

// Compute-context sizes of the stages.
constexpr uint64_t k_ctx_prefill = 16u << 20;
constexpr uint64_t k_ctx_encoder = 8u << 20;
constexpr uint64_t k_ctx_step_graph = 8u << 20;
constexpr uint64_t k_ctx_step = 4u << 20;
constexpr uint64_t k_ctx_batched_step = 32u << 20;

// The session's scheduler over the model's backends, created on first use; false after an error
// line.
bool ensure_scheduler(WhisperSession &s, const WhisperModel &m);

// Resets the scheduler and allocates the graph on it.
bool alloc_graph(WhisperSession &s, ggml_cgraph *graph, int site);

// Computes an allocated graph; the ggml status.
ggml_status compute_graph(WhisperSession &s, ggml_cgraph *graph);

void set_input_f32(ggml_tensor *t, const std::vector<float> &v);
void set_input_i32(ggml_tensor *t, const std::vector<int32_t> &v);
void set_input_i64(ggml_tensor *t, const std::vector<int64_t> &v);
void set_input_f16(ggml_tensor *t, const std::vector<float> &v);

// Reads `count` floats of a computed F32 tensor starting at element `first`.
void read_f32(const ggml_tensor *t, int64_t first, int64_t count, std::vector<float> &out);

// Additive mask of `rows` rows of `cols`: 0 where column < visible(row), `hidden` beyond.
std::vector<float> prefix_mask(int64_t rows, int64_t cols, int64_t visible, float hidden);

// The decoder steps build one graph per step on these backends (and while dumping tensors).
bool per_step_graphs(const WhisperModel &m);

// Whether the batched decoder may run: a GPU backend with flash attention, no tensor dumping.
bool batched_route_available(const WhisperModel &m, const WhisperSession &s);

// Cache element type for the session's request (0 follows the decoder's first query weight).
ggml_type kv_cache_type(const WhisperModel &m, const WhisperSession &s);

// Test switches: take the reusable step graph or the batched decoder on any backend.
namespace testing {
extern bool force_step_graph;
extern bool force_batched_route;
} // namespace testing

} // namespace whisper
} // namespace velora
