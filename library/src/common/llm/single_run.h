// A single run of an audio-LLM family: greedy decoding over a cache window that does not grow, and
// the run's end once decoding returns.
#pragma once

#include <cstdint>
#include <functional>

#include "common/llm/greedy.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace llm {

// A GreedyConfig over n_kv cache positions, kv_cap the same: the end token, the budget, the backend
// and the flash switch set, the callers and the context size left to the family.
GreedyConfig fixed_window_greedy(int32_t eos, int32_t budget, int32_t n_kv, ggml_backend_t backend, bool flash);

// After decoding returned `decoded`: a failure other than an abort is returned as it is; else
// `shape` fills the result from the tokens decoded so far (an abort keeps them), the decode time
// since t_decode is recorded, and an abort returns 13, any other stop what stop_status gives.
velora_status finish_single_run(velora_session &s, velora_status decoded, Stop stop, int64_t t_decode,
                                const std::function<void()> &shape);

} // namespace llm
} // namespace velora
