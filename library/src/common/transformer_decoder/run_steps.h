// The run of one clip through the transformer decoder kit, as the conformer encoder-decoder families
// share it: the cache for the clip, the cross projection of its encoder output, the prompt pass and
// the step decoder. Each family words its own failures (RunMessages) and dumps its own taps.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "backend_plan.h"
#include "common/decode/step_decoder.h"
#include "common/transformer_decoder/encdec_session.h"
#include "common/transformer_decoder/graphs.h"
#include "velora.h"

namespace velora {
namespace transformer_decoder {

// The family's words for the failures that differ between families; each "what" is logged as
// "<tag>: <what> — out of memory."
struct RunMessages {
    const char *cross_context = "";
    const char *cross_alloc = "";
    const char *prompt_context = "";
    const char *prompt_alloc = "";
    const char *step_context = "";           // the reusable step graph's context
    bool step_compute_with_position = false; // "step compute failed (%d, n_past=%d)"
};

struct ClipDecoder {
    EncDecSession &s;
    const BackendPlan &plan;
    DecoderView view;
    DecoderConfig config;
    const char *tag = ""; // "<family> run"
    RunMessages messages;
};

// Context sizes of the run's graphs and the first step window's floor.
constexpr uint64_t k_ctx_cross = 4u << 20;
constexpr uint64_t k_ctx_token = 4u << 20;
constexpr uint64_t k_ctx_step = 8u << 20;
constexpr int32_t k_step_window_floor = 1024;

// Reuses a single-stream cache of this context and encoder length (positions reset), else makes a
// new one; `on_failure` logs a failure, which returns VELORA_ERR_OUT_OF_MEMORY.
velora_status prepare_cache(ClipDecoder &d, int32_t n_ctx, int32_t T, const std::function<void()> &on_failure);

// Projects the session's host encoder output (T rows) into the cache's cross rows.
velora_status project_cross(ClipDecoder &d, int32_t T);

// The prompt through one decoder graph (the arg-max on the device unless dumping); `first` gets the
// token chosen after it and the cache's positions advance past the prompt. `dump` (may be empty)
// sees the computed graph while dumping.
velora_status run_prompt(ClipDecoder &d, const std::vector<int32_t> &prompt, int32_t T, int32_t &first,
                         const std::function<void(const DecoderGraph &)> &dump);

// The step decoder after a prompt of prompt_len tokens: fresh graphs or one reusable step graph
// whose first window holds the prompt and the budget.
decode::StepDecoder step_decoder(ClipDecoder &d, int32_t T, int32_t n_ctx, int32_t budget, int32_t prompt_len);

// Greedy decoding from `first` (the prompt pass's choice) with the end token, the budget (at least
// one token), the context cap and the repetition guard: the session's truncated and repetition
// flags set by how it stopped; at a budget stop `on_budget_stop` (the family's warning) sees the
// tokens and a trailing repeat is trimmed. `tokens` holds what was produced, also on failure.
velora_status decode_greedy(ClipDecoder &d, int32_t first, int32_t T, int32_t n_ctx, int32_t budget, int32_t prompt_len,
                            int32_t end_token, std::vector<int32_t> &tokens,
                            const std::function<void(const std::vector<int32_t> &)> &on_budget_stop);

} // namespace transformer_decoder
} // namespace velora
