/*
 * Feeds a whole prompt to a family-built graph in a single computation and can then read the token
 * it picks. The run keeps a fixed order: compute context, builder hook, allocation, input upload,
 * computation; a failing stage ends it with a status and is reported through the hooks. The mask
 * and token helpers hold no state, and the graph's handles travel in a PrefillIO that the caller
 * owns.
 */
#include "common/decode/prompt_prefill.h"

#include <algorithm>

#include "graph_exec.h"
#include "phase_timer.h"

namespace velora {
namespace decode {
namespace {

void report(const PrefillHooks &hooks, StepFailure failure, int status = 0) {
    if (hooks.report_failure) hooks.report_failure(failure, status);
}

// Without a timed hook the callers pass a start of 0, which is then not read, so untimed runs skip
// the clock.
void time(const PrefillHooks &hooks, StepPhase phase, int64_t start_us) {
    if (hooks.timed) hooks.timed(phase, now_us() - start_us);
}

// Needs an allocated graph, since the tensors must have memory before they are written. The row
// length comes from each mask's ne[0], so a builder may choose a causal span wider than the
// prompt.
void upload_inputs(const PrefillSetup &setup, const PrefillIO &io, const std::vector<int32_t> &prompt) {
    const int64_t n = static_cast<int64_t>(prompt.size());
    graph_exec::set_input_i32(io.tokens, prompt);
    if (io.positions != nullptr) {
        std::vector<int32_t> pos(prompt.size());
        for (size_t i = 0; i < pos.size(); ++i)
            pos[i] = static_cast<int32_t>(i);
        graph_exec::set_input_i32(io.positions, pos);
    }
    if (io.causal_mask != nullptr)
        graph_exec::set_input_f32(io.causal_mask, causal_prefix_mask(n, io.causal_mask->ne[0], setup.masked));
    if (io.cross_mask != nullptr)
        graph_exec::set_input_f32(io.cross_mask,
                                  graph_exec::prefix_mask(n, io.cross_mask->ne[0], setup.cross_visible, setup.masked));
}

} // namespace

std::vector<float> causal_prefix_mask(int64_t n, int64_t span, float hidden) {
    std::vector<float> mask(static_cast<size_t>(std::max<int64_t>(span * n, 0)), hidden);
    // With n = 3 and span = 4, row 1 clears indices 4 and 5 and leaves 6 and 7 hidden. The j <
    // span bound keeps writes inside the row when span is below n.
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i && j < span; ++j)
            mask[static_cast<size_t>(i * span + j)] = 0.0f;
    return mask;
}

int32_t chosen_token(ggml_tensor *best, ggml_tensor *logits, int64_t row) {
    if (best != nullptr) {
        int32_t token = 0;
        ggml_backend_tensor_get(best, &token, 0, sizeof token);
        return token;
    }
    std::vector<float> values;
    graph_exec::read_f32(logits, row * logits->ne[0], logits->ne[0], values);
    // max_element returns the first of equal maxima, so values {1, 5, 5} give token 1.
    return static_cast<int32_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

velora_status run_prompt_prefill(SessionCore &s, const PrefillSetup &setup, const PrefillHooks &hooks,
                                 const std::vector<int32_t> &prompt, PrefillIO &io) {
    io = PrefillIO{};
    if (prompt.empty() || !hooks.build) return VELORA_ERR_INVALID_ARGUMENT;
    if (!graph_exec::ensure_compute_ctx(s, setup.ctx_bytes)) {
        report(hooks, StepFailure::context);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    int64_t start = hooks.timed ? now_us() : 0;
    io = hooks.build(s.graph_ctx, static_cast<int32_t>(prompt.size()));
    if (io.graph == nullptr || io.tokens == nullptr || (io.logits == nullptr && io.best == nullptr)) {
        report(hooks, StepFailure::build);
        io = PrefillIO{};
        return VELORA_ERR_GGUF_LOAD;
    }
    // Must come ahead of allocation: a tensor marked as an output only then keeps its memory from
    // being reused.
    if (hooks.before_alloc) hooks.before_alloc(io);
    time(hooks, StepPhase::build, start);
    start = hooks.timed ? now_us() : 0;
    const bool allocated = graph_exec::alloc_graph(s, io.graph, setup.family, setup.site);
    time(hooks, StepPhase::alloc, start);
    if (!allocated) {
        report(hooks, StepFailure::alloc);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    upload_inputs(setup, io, prompt);
    start = hooks.timed ? now_us() : 0;
    const ggml_status st = graph_exec::compute_graph(s, io.graph);
    time(hooks, StepPhase::compute, start);
    if (st != GGML_STATUS_SUCCESS) {
        report(hooks, StepFailure::compute, static_cast<int>(st));
        return VELORA_ERR_BACKEND;
    }
    return VELORA_OK;
}

} // namespace decode
} // namespace velora
