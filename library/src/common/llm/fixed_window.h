// The greedy decoding of a single run over a cache window that does not grow.
#pragma once

#include <cstdint>

#include "common/llm/greedy.h"

namespace velora {
namespace llm {

// A GreedyConfig over n_kv cache positions, kv_cap the same: the end token, the budget, the backend
// and the flash switch set, the callers and the context size left to the family.
GreedyConfig fixed_window_greedy(int32_t eos, int32_t budget, int32_t n_kv, ggml_backend_t backend, bool flash);

} // namespace llm
} // namespace velora
