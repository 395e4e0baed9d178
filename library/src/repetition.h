// Repetition guard for autoregressive decoders: detects a tail made of copies of one token block and
// cuts it back to a single copy.
#pragma once

#include <cstdint>
#include <vector>

#include "velora.h"

namespace velora {

// Called after every decoding step. True when the tail repeats; the list has then been cut to one
// copy of the block and the stop logged at `level` under `caller`. Always false while
// VELORA_NO_REPETITION_GUARD is set (read once, on the first call of either function).
bool stop_on_repetition(std::vector<int32_t> &tokens, const char *caller, velora_log_level level);

// Called once when decoding stopped at its token budget or position cap: cuts a repeating tail with
// a looser window than the step guard and logs how many tokens were dropped.
void trim_repetition_at_budget_stop(std::vector<int32_t> &tokens, const char *caller, velora_log_level level);

} // namespace velora
