// Lockstep decoding of a batch of streams through one shared step graph: every stream is at the same
// position at every step; the prompt positions are fed first, then each open stream's chosen token is
// fed back until the stream chooses the end token (or repeats itself, with the guard on), no stream is
// open, the token budget is spent or the KV cap is reached. The window of the step graph grows by
// powers of two (StepWindow). The family builds the graph and chooses the tokens, or takes the graph's
// arg-max as its choice.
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

// Handles of one batched decoder step graph, set by the family's build hook.
struct EncDecStepIO {
    ggml_tensor *tokens = nullptr;     // I32, one token id per stream
    ggml_tensor *positions = nullptr;  // I32, one position per stream
    ggml_tensor *kv_rows = nullptr;    // I64, the cache row each stream writes at this step
    ggml_tensor *mask = nullptr;       // F16, streams rows of KV-window values: 0 visible, -inf hidden
    ggml_tensor *out_tokens = nullptr; // I32, the graph's arg-max per stream (NULL: the family chooses)
    ggml_cgraph *graph = nullptr;
};

// Why a stream stopped in a lockstep pass.
constexpr int32_t k_stop_end_token = 0; // chose the end token, or took no part
constexpr int32_t k_stop_budget = 1;    // token budget or KV cap reached
constexpr int32_t k_stop_repetition = 2;

namespace decode {

struct LockstepParams {
    int32_t n_streams = 0;
    int32_t initial_window = 0; // positions of the first step graph
    int32_t kv_cap = 0;         // positions the window may grow to
    int32_t end_token = 0;
    // Stops a stream whose tokens began repeating a block, and cuts a repeating tail at a budget stop.
    bool repetition_guard = false;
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
    LockstepDecoder(velora_session *s, ggml_backend_sched_t sched, const LockstepParams &params, LockstepHooks hooks);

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

    int32_t window() const { return built_ ? window_.size() : params_.initial_window; }
    int32_t cap() const { return params_.kv_cap; }

  private:
    velora_status check_batch(int32_t prompt_len, const std::vector<uint8_t> &active) const;
    velora_status build(int32_t n_kv);
    velora_status step_at(const std::vector<int32_t> &tokens, int32_t position);
    velora_status compute(int32_t position);
    void choose(bool first, std::vector<std::vector<int32_t>> &out_tokens);
    bool any_open() const;
    bool abort_requested();

    velora_session *session_;
    ggml_backend_sched_t sched_;
    LockstepParams params_;
    LockstepHooks hooks_;
    StepWindow window_;
    EncDecStepIO io_;
    bool built_ = false;
    std::vector<int32_t> next_;
    std::vector<uint8_t> open_;
    std::vector<uint8_t> repeated_;
    int32_t steps_ = 0;
};

} // namespace decode
} // namespace velora
