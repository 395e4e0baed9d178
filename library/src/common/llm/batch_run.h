// The batched run of an audio-LLM family: every input's front end on the session's threads, the
// spliced prompts of the inputs that take part, one batched decode of them and one result set per
// input, the batch's times shared among the decoded ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/llm/audio_llm.h"
#include "common/llm/batched.h"
#include "common/llm/decoder.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace llm {

// Calls fn(i) for every input i with samples, one input a thread on the session's threads
// (default_n_threads(8) when it sets none). Returns the elapsed microseconds.
int64_t front_ends_in_parallel(const velora_session &s, const float *const *pcm, const int *counts, int n,
                               const std::function<void(int i)> &fn);

// The prompts of a batch in input order: which inputs take part, their spliced prompts, and the
// longest prompt and audio run among them.
struct BatchPrompts {
    explicit BatchPrompts(size_t n) : prompts(n), active(n, 0) {}
    // Input i takes part with `prompt` (which points into storage the caller keeps).
    void add(size_t i, const SplicedPrompt &prompt);
    bool any() const { return taking_part > 0; }

    std::vector<SplicedPrompt> prompts;
    std::vector<char> active;
    int32_t taking_part = 0;
    int32_t longest_prompt = 0;
    int32_t longest_audio = 0;
};

// A family's batched decode: `family` tags its graphs and opens its lines ("<family> run_batch",
// "<family> prefill(batched)", "<family> step(batched)"); the cache holds the longest prompt and the
// budget, rounded up as kv_length_for does, at most `context` positions.
struct BatchRun {
    const char *family = "";
    int32_t context = 0;
    int32_t budget = 0; // tokens per sequence at most, the first one included
    int32_t eos = -1;
    ggml_backend_t backend = nullptr;
    KvShape shape;
    uint64_t prefill_ctx_bytes = 32u << 20;
    uint64_t step_ctx_bytes = 16u << 20;
    std::function<void()> cache_failed; // logs the family's line in place of the cache's own
};

// decode_batched over the prompts that take part; `n_kv` (may be NULL) receives the cache length.
velora_status decode_batch(AudioLlmSession &s, const DecoderView &view, const BatchPrompts &p, const BatchRun &run,
                           BatchedDecode &out, int32_t *n_kv = nullptr);

struct BatchTimes {
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// Fills a decoded input's result from its tokens.
using ShapeBatchResult =
    std::function<void(size_t i, const std::vector<int32_t> &tokens, velora_session::ResultSet &r)>;

// One result set per input in order: a decoded input's from `shape`, with the status its stop gives
// (any stop but the end token marks the session truncated) and an equal share of `times` among the
// decoded inputs; any other input gets status_of(i).
void push_batch_results(velora_session &s, const BatchPrompts &p, const BatchedDecode &d, const BatchTimes &times,
                        const std::function<velora_status(size_t i)> &status_of, const ShapeBatchResult &shape);

// VELORA_ERR_AUDIO_TOO_LONG after "<caller>: utterance <i> input too long — <audio> audio + <prompt>
// prompt tokens leave no room for output within the <n_ctx>-token context (need <need>). Shorten the
// audio (see velora_capabilities.max_audio_ms) or split it."
velora_status refuse_utterance_too_long(const char *caller, size_t i, int32_t audio, int32_t prompt, int32_t n_ctx,
                                        int32_t need);

} // namespace llm
} // namespace velora
