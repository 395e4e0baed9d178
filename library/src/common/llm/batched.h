// Batched greedy decoding of an audio-LLM family's spliced prompts: the session's batched cache, one
// batched prefill of every active prompt, then the batched step loop over one step graph, and the
// status each sequence's stop gives.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/llm/audio_llm.h"
#include "common/llm/decoder.h"
#include "common/nn/causal_lm.h"
#include "velora.h"

namespace velora {
namespace llm {

struct BatchedDecodeConfig {
    int32_t n_kv = 0; // cache positions per sequence
    int32_t eos = -1;
    int32_t budget = 0; // tokens per sequence at most, the first one included
    ggml_backend_t backend = nullptr;
    KvShape shape;
    uint64_t prefill_ctx_bytes = 32u << 20;
    uint64_t step_ctx_bytes = 16u << 20;
    const char *family = "";            // graph allocation tag
    const char *run_caller = "";        // "<family> run_batch": cache and step allocation messages
    const char *prefill_caller = "";    // "<family> prefill(batched)"
    const char *step_caller = "";       // "<family> step(batched)"
    std::function<void()> cache_failed; // logs the family's line in place of the cache's own
};

struct BatchedDecode {
    std::vector<std::vector<int32_t>> tokens; // per sequence, the first token included
    std::vector<int32_t> reasons;             // stop code per sequence
    causal_lm::StepLoopStats stats;
};

// Decodes every active prompt (the others take no part and get no tokens). Returns 0, or 4, 7, 8 or
// 13 from the cache, the prefill, the step graph or the loop.
velora_status decode_batched(AudioLlmSession &s, const DecoderView &view, const std::vector<SplicedPrompt> &prompts,
                             const std::vector<char> &active, const BatchedDecodeConfig &cfg, BatchedDecode &out);

// The status of a sequence's stop code: 0 at the end token, 19 after a repetition, 18 otherwise.
velora_status batched_stop_status(int32_t reason);

} // namespace llm
} // namespace velora
