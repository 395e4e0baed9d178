// The whisper stages' compute-context sizes and the decoder cache's element type; graphs run
// through the graph-execution layer (graph_exec.h).
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace whisper {

class WhisperModel;
class WhisperSession;

// The family name that graph_exec's log and debug lines carry.
constexpr const char k_family[] = "whisper";

// Compute-context sizes of the stages.
constexpr uint64_t k_ctx_prefill = 16u << 20;
constexpr uint64_t k_ctx_encoder = 8u << 20;
constexpr uint64_t k_ctx_step_graph = 8u << 20;
constexpr uint64_t k_ctx_step = 4u << 20;
constexpr uint64_t k_ctx_batched_step = 32u << 20;

// Cache element type for the session's request (0 follows the decoder's first query weight).
ggml_type kv_cache_type(const WhisperModel &m, const WhisperSession &s);

} // namespace whisper
} // namespace velora
