// Single-stream decoding one token at a time after a family's prompt pass. Two routes, chosen by the
// backend (graph_exec::per_step_graphs): a fresh one-token graph built for every step, or one
// reusable step graph over a KV window of power-of-two size with its F16 self-attention mask kept
// here (StepWindow), rebuilt only when the window has to grow. The family builds the graphs, feeds
// the tokens, reads the outputs and keeps its own cache's position; this runs the steps.
#pragma once

#include <cstdint>
#include <functional>

#include "common/decode/step_window.h"
#include "ggml.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace decode {

// The handles of one single-stream step graph, filled by the family's builder.
struct StepGraphIO {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *token = nullptr;      // I32 (1)
    ggml_tensor *position = nullptr;   // I32 (1); may be NULL
    ggml_tensor *kv_row = nullptr;     // I64 (1): the cache row a reusable graph writes
    ggml_tensor *self_mask = nullptr;  // reusable: F16 (window); fresh: F32 (span) additive; may be NULL
    ggml_tensor *cross_mask = nullptr; // F32 (cross rows) additive, the first cross_visible shown; may be NULL
    ggml_tensor *logits = nullptr;     // F32 (V); may be NULL when `best` is set
    ggml_tensor *best = nullptr;       // I32 (1): the graph's arg-max; may be NULL
};

// The step inputs of a family's decoder graphs whose records use the decoder kit's field names: a
// fresh graph (graph, token_ids, pos_ids, output, argmax) and a reusable step graph (graph, token_id,
// pos_id, kv_idx, mask, argmax).
template <class FreshGraph> StepGraphIO fresh_step_io(const FreshGraph &g) {
    StepGraphIO io;
    io.graph = g.graph;
    io.token = g.token_ids;
    io.position = g.pos_ids;
    io.logits = g.output;
    io.best = g.argmax;
    return io;
}

template <class ReusedGraph> StepGraphIO reused_step_io(const ReusedGraph &g) {
    StepGraphIO io;
    io.graph = g.graph;
    io.token = g.token_id;
    io.position = g.pos_id;
    io.kv_row = g.kv_idx;
    io.self_mask = g.mask;
    io.best = g.argmax;
    return io;
}

enum class StepPhase { build, alloc, compute };

// What failed in a step: its compute context, the family's builder, the graph allocation or the
// computation.
enum class StepFailure { context, build, alloc, compute };

struct StepDecoderSetup {
    const char *tag = "";          // opens the log lines ("whisper run")
    const char *family = "";       // names the family in the allocation debug line
    bool per_step = false;         // a fresh graph per step, else one reusable step graph
    uint64_t fresh_ctx_bytes = 0;  // compute context of a fresh step graph
    uint64_t reused_ctx_bytes = 0; // compute context of the reusable step graph
    int fresh_site = 0;            // allocation debug sites (graph_exec::alloc_graph)
    int reused_site = 0;
    int32_t initial_window = 0; // KV window of the reusable graph at its first build
    int32_t window_cap = 0;     // the window doubles up to this many positions
    int32_t cross_visible = 0;  // cross-mask positions shown (the encoder frames)
    float masked = -1e9f;       // the hidden value of the F32 masks
};

struct StepDecoderHooks {
    // A one-token graph after n_past cached positions (fresh route); NULL graph on refusal.
    std::function<StepGraphIO(ggml_context *ctx, int32_t n_past)> build_fresh;
    // The reusable step graph over `window` cache positions; NULL graph on refusal.
    std::function<StepGraphIO(ggml_context *ctx, int32_t window)> build_reused;
    // Optional: makes the family's cache hold at least `rows` positions before a graph over them is
    // built (a fresh step: its position + 1; the reusable graph: its window); a non-zero status ends
    // the step with it.
    std::function<velora_status(int32_t rows)> reserve;
    // Optional: called with each phase's duration in microseconds.
    std::function<void(StepPhase phase, int64_t us)> timed;
    // Optional (fresh route): after a graph is built, before it is allocated, and after it is computed.
    std::function<void(const StepGraphIO &io, int32_t n_past)> before_alloc;
    std::function<void(const StepGraphIO &io, int32_t n_past)> after_compute;
    // Optional: logs a failure in the family's words (`reused`: the reusable graph's route; n_past:
    // the step's position; status: the ggml status of a failed computation). Without it: no line for
    // a context or a fresh build, "<tag>: build_step_graph failed", "<tag>: alloc_graph failed (step)"
    // or "<tag>: sched_alloc_graph failed (step)", "<tag>: step compute failed (<status>)".
    std::function<void(StepFailure failure, bool reused, int32_t n_past, int status)> report_failure;
};

// The smallest `floor` * 2^k (k >= 0) that is at least `need`, below 2^30.
int32_t power_of_two_window(int32_t floor, int32_t need);

class StepDecoder {
  public:
    // Decoding continues after `n_past` positions the family's prompt pass cached.
    StepDecoder(SessionCore &s, StepDecoderSetup setup, StepDecoderHooks hooks, int32_t n_past);

    // Feeds `token` at position n_past(); on success io() holds the computed graph and n_past() has
    // advanced by one. VELORA_ERR_GGUF_LOAD when a builder refuses, VELORA_ERR_OUT_OF_MEMORY when
    // a context or graph cannot be allocated, VELORA_ERR_BACKEND when the step fails to compute,
    // VELORA_ERR_INVALID_ARGUMENT when the position lies past the window's cap.
    velora_status step(int32_t token);

    int32_t n_past() const { return n_past_; }
    const StepGraphIO &io() const { return io_; }
    // The reusable graph's window (0 before its first build, and on the fresh route).
    int32_t window() const { return window_.size(); }

  private:
    velora_status step_fresh(int32_t token);
    velora_status step_reused(int32_t token);
    velora_status build_reused(int32_t window);
    velora_status compute();
    void time(StepPhase phase, int64_t start_us) const;
    void report(StepFailure failure, int status = 0) const;

    SessionCore &s_;
    const StepDecoderSetup setup_;
    const StepDecoderHooks hooks_;
    int32_t n_past_;
    StepGraphIO io_;
    bool built_ = false; // the reusable graph is built and allocated
    StepWindow window_;
};

} // namespace decode
} // namespace velora
