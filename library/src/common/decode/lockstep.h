// Lockstep decoding of a batch of streams through one shared step graph: every stream is at the same
// position at every step, the prompt positions are fed first, then each open stream's chosen token is
// fed back until no stream is open, the step budget is spent or the KV cap is reached. The window of
// the step graph grows by powers of two (StepWindow); the family builds the graph, computes it and
// chooses the tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/decode/step_window.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "session.h"
#include "velora.h"

namespace velora {

// Handles of one batched decoder step graph, set by the family's step function.
struct EncDecStepIO {
    ggml_tensor *tokens = nullptr;     // I32, one token id per stream
    ggml_tensor *positions = nullptr;  // I32, one position per stream
    ggml_tensor *kv_rows = nullptr;    // I64, the cache row each stream writes at this step
    ggml_tensor *mask = nullptr;       // F16, streams rows of KV-window values: 0 visible, -inf hidden
    ggml_tensor *out_tokens = nullptr; // I32, the graph's arg-max per stream (NULL: the family reads logits)
    ggml_cgraph *graph = nullptr;
};

namespace decode {

struct LockstepHooks {
    // Rebuilds the step graph for a window that grew to `window` positions; io gets its handles.
    std::function<velora_status(int32_t window, EncDecStepIO &io)> rebuild;
    // Computes the step at `position` after its inputs were uploaded.
    std::function<velora_status(int32_t position)> compute;
    // The token stream `stream` is fed at prompt position `position`.
    std::function<int32_t(int32_t stream, int32_t position)> prompt_token;
    // Called after the prompt step at `position` (may be empty).
    std::function<velora_status(int32_t position)> after_prompt_step;
    // Reads the step's outputs and chooses each open stream's next token; `first` after the prompt.
    std::function<void(bool first)> choose;
    // Whether some stream still decodes.
    std::function<bool()> any_open;
    // The token a stream is fed at the next step (a stream that ended is fed its end token).
    std::function<int32_t(int32_t stream)> next_token;
    // Polls the caller's abort callback.
    std::function<bool()> abort_requested;
};

// Feeds positions 0 .. prompt_len - 1, chooses, then steps positions prompt_len onwards at most
// `max_steps` times while a stream is open and the position is below the window's cap. The abort
// callback is polled before every step (VELORA_ERR_ABORTED). The window's mask is reset to nothing visible first;
// `io` must hold a graph built for the window's current size. Any other status is a hook's.
velora_status run_lockstep(StepWindow &window, EncDecStepIO &io, int32_t prompt_len, int32_t max_steps,
                           const LockstepHooks &hooks);

} // namespace decode

// Stop reasons of run_batched_encdec_step_loop.
constexpr int32_t k_stop_end_token = 0;
constexpr int32_t k_stop_budget = 1;
constexpr int32_t k_stop_repetition = 2;

// Builds (or rebuilds, when the KV window grows) the step graph for a window of n_kv positions.
using EncDecStepFn = std::function<velora_status(int32_t n_kv, EncDecStepIO &io)>;

// Greedy decoding of n_streams streams through one shared step graph: the start tokens are fed to
// every stream, then each stream's arg-max is fed back until it produces `end_token`, repeats
// itself, or `token_budget` tokens or the KV cap are reached. The window starts at `initial_window`
// and doubles up to `kv_cap` as positions grow. Streams whose `active` flag is 0 only carry the end
// token. out_tokens gets one list per stream; out_steps and out_stop_reasons (may be NULL) are
// written only on success. VELORA_ERR_ABORTED on abort, VELORA_ERR_BACKEND when a step fails to
// compute, VELORA_ERR_OUT_OF_MEMORY when a grown graph cannot be allocated, VELORA_ERR_INVALID_ARGUMENT
// for an empty batch, no start tokens, a window below 1, a cap below the window or start tokens that
// do not fit the cap, else the step function's status.
velora_status run_batched_encdec_step_loop(velora_session *s, ggml_backend_sched_t sched, const EncDecStepFn &step,
                                           const int32_t *start_tokens, int32_t n_start, int32_t initial_window,
                                           int32_t token_budget, int32_t kv_cap, int32_t end_token, int32_t n_streams,
                                           const std::vector<uint8_t> &active,
                                           std::vector<std::vector<int32_t>> &out_tokens, int32_t *out_steps,
                                           std::vector<int32_t> *out_stop_reasons);

} // namespace velora
