// The prompt pass of an encoder-decoder: one graph over every prompt token at positions 0 .. n - 1,
// with a causal self-attention mask and the cross mask of the encoder frames, that fills the first
// n self rows of the family's cache. The family builds the graph and reads its outputs; this runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/decode/step_decoder.h"
#include "ggml.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace decode {

// The handles of a prompt graph, filled by the family's builder.
struct PrefillIO {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *tokens = nullptr;      // I32 (n)
    ggml_tensor *positions = nullptr;   // I32 (n); may be NULL
    ggml_tensor *causal_mask = nullptr; // F32 (span >= n, n) additive: row i shows positions 0 .. i; may be NULL
    ggml_tensor *cross_mask = nullptr;  // F32 (cross rows, n) additive, the first cross_visible shown; may be NULL
    ggml_tensor *logits = nullptr;      // F32 (V, n); may be NULL when `best` is set
    ggml_tensor *best = nullptr;        // I32 (1): the graph's arg-max over the last row; may be NULL
};

struct PrefillSetup {
    const char *family = ""; // names the family in the allocation debug line
    uint64_t ctx_bytes = 0;  // compute context of the prompt graph
    int site = 0;            // allocation debug site (graph_exec::alloc_graph)
    int32_t cross_visible = 0;
    float masked = -1e9f; // the hidden value of the masks
};

struct PrefillHooks {
    // The graph over n prompt tokens; NULL graph on refusal. Required.
    std::function<PrefillIO(ggml_context *ctx, int32_t n)> build;
    // Optional: after the graph is built, before it is allocated (outputs to keep, dump marks).
    std::function<void(const PrefillIO &io)> before_alloc;
    // Optional: each phase's duration in microseconds (build includes before_alloc).
    std::function<void(StepPhase phase, int64_t us)> timed;
    // Optional: logs a failure (status: the ggml status of a failed computation); without it no line.
    std::function<void(StepFailure failure, int status)> report_failure;
};

// Builds, allocates and computes the prompt graph for `prompt` (at least one token); `io` holds the
// computed graph on success. VELORA_ERR_OUT_OF_MEMORY when the context or the graph cannot be
// allocated, VELORA_ERR_GGUF_LOAD when the builder refuses or hands back no output,
// VELORA_ERR_BACKEND when the computation fails, VELORA_ERR_INVALID_ARGUMENT for an empty prompt or
// no builder.
velora_status run_prompt_prefill(SessionCore &s, const PrefillSetup &setup, const PrefillHooks &hooks,
                                 const std::vector<int32_t> &prompt, PrefillIO &io);

// The F32 causal mask of n rows of `span` values: row i shows positions 0 .. i, hides the rest.
std::vector<float> causal_prefix_mask(int64_t n, int64_t span, float hidden);

// The token a computed graph chose: its arg-max when it has one, else the lowest id among the maxima
// of logits row `row`.
int32_t chosen_token(ggml_tensor *best, ggml_tensor *logits, int64_t row);

} // namespace decode
} // namespace velora
