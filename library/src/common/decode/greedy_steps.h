// Single-stream greedy decoding after the prompt pass: each chosen token is kept and fed back through
// a StepDecoder until the end token is chosen, the token budget is spent, the next position reaches
// the position cap or, with the guard on, the tokens begin repeating a block. The abort callback is
// polled before every step.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "common/decode/encdec_kv_cache.h"
#include "common/decode/step_decoder.h"
#include "common/decode/stop_reason.h"
#include "log.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace decode {

struct GreedyParams {
    int32_t end_token = 0;
    int32_t token_budget = std::numeric_limits<int32_t>::max(); // tokens kept, the first included
    int32_t position_cap = 0;                                   // no step is fed at this position or past it
    // After every kept token: velora::stop_on_repetition under `tag` at `level`.
    bool repetition_guard = false;
    const char *tag = "";
    velora_log_level level = VELORA_LOG_WARNING;
};

struct GreedyHooks {
    // The token a computed step chose. Empty: chosen_token over the step's arg-max or logits.
    std::function<int32_t(const StepGraphIO &io)> choose;
    // Optional: called with each kept token, after it joined the list.
    std::function<void(int32_t token)> kept;
};

// Decodes from `first` (the prompt pass's choice): each token other than the end token is appended
// to `tokens` and, while the budget and cap allow, fed to `decoder`. `cache` (may be NULL) follows
// the decoder's position. `reason` tells why decoding stopped; VELORA_ERR_ABORTED when the abort
// callback asks (checked before every step), else a failed step's status.
velora_status run_greedy_steps(SessionCore &s, StepDecoder &decoder, const GreedyParams &params,
                               const GreedyHooks &hooks, int32_t first, std::vector<int32_t> &tokens,
                               StopReason &reason, EncDecKvCache *cache = nullptr);

} // namespace decode
} // namespace velora
