// The one batched step loop: a batch of streams decoded greedily through one shared step graph. A
// pass either starts from a prompt (every stream at the same position at every step, the prompt
// positions fed first, the window of the step graph grown by powers of two through StepWindow) or
// resumes prefilled streams, each at its own position, over a fixed window. Each open stream's chosen
// token is fed back until the stream chooses the end token (or repeats itself, with the guard on), no
// stream is open, its token budget is spent or its next position reaches the cap. The family builds
// the graph and chooses the tokens, or takes the graph's arg-max as its choice.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/decode/step_window.h"
#include "common/decode/stop_reason.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "session.h"
#include "velora.h"

namespace velora {

// Handles of one batched decoder step graph, set by the family's build hook.
struct EncDecStepIO {
    ggml_tensor *tokens = nullptr;     // I32, one token id per stream
    ggml_tensor *positions = nullptr;  // I32, one position per stream
    ggml_tensor *kv_rows = nullptr;    // I64, the cache row each stream writes at this step
    ggml_tensor *mask = nullptr;       // F16, streams rows of KV-window values: 0 visible, -inf hidden
    ggml_tensor *out_tokens = nullptr; // I32, the graph's arg-max per stream (NULL: the family chooses)
    ggml_cgraph *graph = nullptr;
};

namespace decode {

struct LockstepParams {
    int32_t n_streams = 0;
    int32_t initial_window = 0; // positions of the first step graph
    int32_t kv_cap = 0;         // positions the window may grow to
    int32_t end_token = 0;
    // Stops a stream whose tokens began repeating a block, and cuts a repeating tail at a budget stop.
    bool repetition_guard = false;
    // The end token a stream chooses stays at the end of its list.
    bool keep_end_token = false;
};

// Prefilled streams: the token each feeds first and the position it feeds it at.
struct StreamStart {
    std::vector<uint8_t> active;
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;
};

struct LockstepHooks {
    // Builds the step graph for a window of n_kv positions; io gets its handles. Required.
    std::function<velora_status(int32_t n_kv, EncDecStepIO &io)> build;
    // Computes the built graph after its inputs were uploaded. Empty: on the scheduler with the
    // session's thread count.
    std::function<velora_status()> compute;
    // The token stream `stream` is fed at prompt position `position`. Required.
    std::function<int32_t(int32_t stream, int32_t position)> prompt_token;
    // Called after the prompt step at `position` (may be empty).
    std::function<velora_status(int32_t position)> after_prompt_step;
    // Sets next[k] for every stream k whose `open` flag is set, from the computed step; `first` right
    // after the prompt. next arrives holding the graph's arg-max when the graph has one. Empty: the
    // arg-max is the choice (the graph must then have out_tokens).
    std::function<void(bool first, const std::vector<uint8_t> &open, std::vector<int32_t> &next)> choose;
};

// The driver of one batch: its step graph and window last across passes, so that a family can decode
// the same batch again (another temperature) without rebuilding what it has.
class LockstepDecoder {
  public:
    // `s` (may be NULL) gives the abort callback and the thread count.
    LockstepDecoder(SessionCore *s, ggml_backend_sched_t sched, const LockstepParams &params, LockstepHooks hooks);

    // One pass over the batch: positions 0 .. prompt_len - 1 are fed from the prompt hook, then every
    // open stream chooses at most `token_budget` tokens (the choice after the prompt counts). Streams
    // whose `active` flag is 0 only carry the end token. out_tokens gets one list per stream (the end
    // token left out; partial when the pass fails); out_steps and out_stop_reasons (may be NULL) are
    // written only on success. The abort callback is polled before every step (VELORA_ERR_ABORTED).
    // VELORA_ERR_BACKEND when a step fails to compute or a built graph lacks an input of the batch's
    // shape, VELORA_ERR_OUT_OF_MEMORY when a grown graph cannot be allocated, VELORA_ERR_INVALID_ARGUMENT
    // for an empty batch, fewer flags than streams, no prompt, a window below 1, a cap below the window
    // or a prompt longer than the cap; else a hook's status.
    velora_status decode(int32_t prompt_len, int32_t token_budget, const std::vector<uint8_t> &active,
                         std::vector<std::vector<int32_t>> &out_tokens, int32_t *out_steps,
                         std::vector<int32_t> *out_stop_reasons);

    // One pass over prefilled streams, each at its own position, over a window of initial_window
    // positions (the cap is the window: it does not grow). An active stream whose first token is the
    // end token is ended; a stream holds its position and its last token once it ended. Lists are
    // appended to, and a stream's budget counts its whole list. Positions must lie in 0 .. window;
    // statuses as decode.
    velora_status resume(const StreamStart &start, int32_t token_budget, std::vector<std::vector<int32_t>> &out_tokens,
                         int32_t *out_steps, std::vector<int32_t> *out_stop_reasons);

    int32_t window() const { return built_ ? window_.size() : params_.initial_window; }
    int32_t cap() const { return params_.kv_cap; }

  private:
    velora_status check_batch(int32_t prompt_len, const std::vector<uint8_t> &active) const;
    velora_status ensure_built();
    velora_status build(int32_t n_kv);
    void begin_pass(const std::vector<uint8_t> &active);
    velora_status step_at(const std::vector<int32_t> &tokens, int32_t position);
    velora_status step_streams();
    velora_status upload_and_compute(const std::vector<int32_t> &tokens, const std::vector<int32_t> &positions,
                                     const std::vector<int64_t> &rows);
    void choose(bool first, int32_t token_budget, std::vector<std::vector<int32_t>> &out_tokens);
    void keep(size_t r, int32_t token, bool first, int32_t token_budget, std::vector<std::vector<int32_t>> &out_tokens);
    velora_status steps_until_closed(int32_t token_budget, std::vector<std::vector<int32_t>> &out_tokens);
    void finish(const std::vector<uint8_t> &active, std::vector<std::vector<int32_t>> &out_tokens, int32_t *out_steps,
                std::vector<int32_t> *out_stop_reasons);
    bool any_open() const;

    SessionCore *session_;
    ggml_backend_sched_t sched_;
    LockstepParams params_;
    LockstepHooks hooks_;
    StepWindow window_;
    EncDecStepIO io_;
    bool built_ = false;
    bool shared_position_ = true; // prompt passes: every stream at the same position
    std::vector<int32_t> next_;
    std::vector<int32_t> fed_;      // the token each stream fed last (resumed passes)
    std::vector<int32_t> position_; // the position each stream feeds next (resumed passes)
    std::vector<uint8_t> open_;
    std::vector<StopReason> reason_;
    int32_t steps_ = 0;
};

} // namespace decode

// Greedy decoding of n_streams streams from a shared prompt (start_tokens, start_count positions)
// through the step fn's graphs, the window grown from initial_window up to kv_cap; stop reasons as
// StopReason. A LockstepDecoder pass with the repetition guard on.
velora_status run_batched_encdec_step_loop(SessionCore *s, ggml_backend_sched_t sched,
                                           const std::function<velora_status(int32_t, EncDecStepIO &)> &step_fn,
                                           const int32_t *start_tokens, int32_t start_count, int32_t initial_window,
                                           int32_t token_budget, int32_t kv_cap, int32_t end_token, int32_t n_streams,
                                           const std::vector<uint8_t> &active,
                                           std::vector<std::vector<int32_t>> &out_tokens, int32_t *out_steps,
                                           std::vector<int32_t> *out_stop_reasons);

} // namespace velora
