// Running the audio-LLM decoder on a session: the chunked prefill of a spliced prompt and greedy
// decoding over one reusable step graph (argmax on the device, the abort callback polled before every
// step, the KV window grown on demand), with the budget, end-token and repetition stops.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/decode/stop_reason.h"
#include "common/llm/decoder.h"
#include "ggml-backend.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace llm {

// Smallest of 1024, 2048, 4096, ... that covers `need`, then at most `cap` (0 when cap < 1).
int32_t kv_length_for(int64_t need, int32_t cap);

// Cache length for `positions` decoder positions when a verification pass may write up to
// `lookahead` rows past the last of them: the smallest of floor, 2 x floor, 4 x floor, ... that holds
// positions + max(lookahead, 1) rows; 0 when that exceeds the 32-bit range or floor < 1.
int32_t verify_kv_length(int64_t positions, int32_t lookahead, int32_t floor);

// The session's requested context when it is positive and below the model's, else the model's.
int32_t effective_context(int32_t requested, int32_t model_max);

// kv_type 1 is an F32 cache, anything else F16.
ggml_type kv_element_type(int32_t kv_type);

// Tokens an audio prompt may generate, the prefill's first one included: 12 per second of its
// n_audio rows (n_audio itself when the row length is unknown), then at least 256, at most `room`,
// not negative.
int32_t audio_generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t room);

// Index of the largest value; on equal values the lowest index.
int32_t argmax_lowest(const float *v, size_t n);

struct PrefillOutcome {
    int32_t first_token = -1;
    std::vector<float> logits; // the last position's (every position's with all_logits)
    int32_t chunks = 0;
    int64_t compute_us = 0; // graph computation of every chunk
};

// Prefills the whole prompt into a single cache in chunks of causal_lm::prefill_chunk_size()
// positions, each in a fresh compute context of ctx_bytes; sets cache.n_past to the prompt length.
// `after` (may be empty) sees each computed chunk. Needs the session's scheduler. Returns 0, 4 (graph
// build), 7 (context or allocation, "<caller>: prefill graph allocation failed (T_prompt=%d) — out of
// memory. ...") or 8 ("<caller>: prefill graph compute failed (%d)").
velora_status run_prefill(SessionCore &s, const DecoderView &view, causal_lm::KvCache &cache,
                          const SplicedPrompt &prompt, const PrefillOpts &opts, const char *caller, uint64_t ctx_bytes,
                          PrefillOutcome &out, const std::function<void(const PrefillChunkGraph &)> &after = {});

// Prefills n spliced prompts into a batched cache of n sequences in one graph (a fresh compute
// context of ctx_bytes): sequence i's ids fill its row up to its length, its dense rows replace the
// embeddings at their positions (are added to them with sum_rows), and first_tokens[i] is the argmax after its last
// prompt position. Inactive sequences (active[i] == 0) are fed zeros and get -1. `logits` (may be NULL) receives vocab
// values per sequence. Returns 0, 1 (no active prompt fits), 4, 7 or 8.
velora_status run_prefill_batched(SessionCore &s, const DecoderView &view, causal_lm::KvCache &cache,
                                  const std::vector<SplicedPrompt> &prompts, const std::vector<char> &active,
                                  const char *caller, uint64_t ctx_bytes, std::vector<int32_t> &first_tokens,
                                  std::vector<float> *logits = nullptr);

using Stop = decode::StopReason;

struct GreedyConfig {
    int32_t eos = -1;
    int32_t budget = 0;               // tokens in the list at most, the first one included
    int32_t n_kv = 0;                 // the step graph's window, at most the cache length
    int32_t kv_cap = 0;               // the window doubles up to this (growing the cache); <= n_kv: fixed
    ggml_backend_t backend = nullptr; // where a grown cache is made
    bool flash = false;
    const char *step_caller = ""; // opens the step messages ("<family> step")
    const char *run_caller = "";  // opens the stop messages ("<family> run")
    uint64_t ctx_bytes = 8u << 20;
    // Logs the family's line, given the positions asked for, in place of the kit's when the cache
    // cannot grow.
    std::function<void(int32_t positions)> kv_grow_failed;
    DecodeReport report;                     // may be empty: the driver's own lines
    std::vector<int64_t> *step_us = nullptr; // when set, each step's compute time is appended
    // When set, sees each step's graph after its compute, with the tokens in the list before its
    // argmax is appended.
    std::function<void(const StepGraph &, size_t)> after_step;
};

struct GreedyStats {
    int32_t steps = 0;
    int64_t build_us = 0; // graph builds and allocations
    int64_t set_us = 0;
    int64_t compute_us = 0;
    int64_t get_us = 0;
};

// Greedy decoding after the prefill: `tokens` holds the first token and the cache is filled to
// cache.n_past. Each step feeds the last token at position cache.n_past, appends the argmax and
// advances cache.n_past; decoding stops at the end token, when stop_on_repetition fires (repeats
// dropped), or at the budget or the window (reason budget; a trailing repeat trimmed and a WARN line).
// The end token stays in the list. Returns 0, 4, 7, 8 or 13 (abort; the tokens so far are kept).
velora_status run_greedy(SessionCore &s, const DecoderView &view, causal_lm::KvCache &cache, const GreedyConfig &cfg,
                         std::vector<int32_t> &tokens, Stop &stop, GreedyStats *stats = nullptr);

// Sets the session's truncated and repetition flags for a stop: 19 after a repetition, 18 after a
// budget stop, else 0.
velora_status stop_status(velora_session &s, Stop stop);

} // namespace llm
} // namespace velora
