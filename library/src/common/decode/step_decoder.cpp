/*
 * Advances a single stream by one token per call, through a graph built anew for the step or one
 * kept across steps; the setup fixes the route for the object's life. Both routes build through a
 * hook, allocate, upload the inputs and share one compute step. n_past_ ties them together: it is
 * the position of the token being fed and, on the kept route, the cache row it writes, and it
 * moves on only after a step succeeds.
 */
#include "common/decode/step_decoder.h"

#include <utility>

#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace decode {
namespace {

bool has_output(const StepGraphIO &io) { return io.logits != nullptr || io.best != nullptr; }

} // namespace

// Doubles from floor, so the result is a power of two only when floor is one: floor 3 and need 10
// go 3, 6, 12. A floor of 0 or less counts as 1. The 2^30 bound keeps the doubling inside int32_t,
// so a need above it can get a smaller window back.
int32_t power_of_two_window(int32_t floor, int32_t need) {
    int32_t window = floor > 0 ? floor : 1;
    while (window < need && window < (1 << 30))
        window *= 2;
    return window;
}

StepDecoder::StepDecoder(SessionCore &s, StepDecoderSetup setup, StepDecoderHooks hooks, int32_t n_past)
    : s_(s), setup_(setup), hooks_(std::move(hooks)), n_past_(n_past) {}

void StepDecoder::time(StepPhase phase, int64_t start_us) const {
    if (hooks_.timed) hooks_.timed(phase, now_us() - start_us);
}

void StepDecoder::report(StepFailure failure, int status) const {
    const bool reused = !setup_.per_step;
    if (hooks_.report_failure) {
        hooks_.report_failure(failure, reused, n_past_, status);
        return;
    }
    switch (failure) {
    case StepFailure::context:
        return;
    case StepFailure::build:
        if (reused) log_msg(VELORA_LOG_ERROR, "%s: build_step_graph failed", setup_.tag);
        return;
    case StepFailure::alloc:
        log_msg(VELORA_LOG_ERROR, reused ? "%s: sched_alloc_graph failed (step)" : "%s: alloc_graph failed (step)",
                setup_.tag);
        return;
    case StepFailure::compute:
        log_msg(VELORA_LOG_ERROR, "%s: step compute failed (%d)", setup_.tag, status);
        return;
    }
}

velora_status StepDecoder::step(int32_t token) {
    const velora_status st = setup_.per_step ? step_fresh(token) : step_reused(token);
    if (st != VELORA_OK) return st;
    n_past_ += 1;
    return VELORA_OK;
}

velora_status StepDecoder::compute() {
    const int64_t start = hooks_.timed ? now_us() : 0;
    const ggml_status st = graph_exec::compute_graph(s_, io_.graph);
    time(StepPhase::compute, start);
    if (st != GGML_STATUS_SUCCESS) {
        report(StepFailure::compute, static_cast<int>(st));
        return VELORA_ERR_BACKEND;
    }
    return VELORA_OK;
}

velora_status StepDecoder::step_fresh(int32_t token) {
    if (!graph_exec::ensure_compute_ctx(s_, setup_.fresh_ctx_bytes)) {
        report(StepFailure::context);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    if (hooks_.reserve)
        if (velora_status st = hooks_.reserve(n_past_ + 1)) return st;
    int64_t start = hooks_.timed ? now_us() : 0;
    io_ = hooks_.build_fresh(s_.graph_ctx, n_past_);
    if (io_.graph == nullptr || io_.token == nullptr || !has_output(io_)) {
        report(StepFailure::build);
        return VELORA_ERR_GGUF_LOAD;
    }
    time(StepPhase::build, start);
    if (hooks_.before_alloc) hooks_.before_alloc(io_, n_past_);
    start = hooks_.timed ? now_us() : 0;
    const bool allocated = graph_exec::alloc_graph(s_, io_.graph, setup_.family, setup_.fresh_site);
    time(StepPhase::alloc, start);
    if (!allocated) {
        report(StepFailure::alloc);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    graph_exec::set_input_i32(io_.token, {token});
    if (io_.position != nullptr) graph_exec::set_input_i32(io_.position, {n_past_});
    // The token must see itself as well as the past: with n_past_ = 4 the first 5 entries are
    // shown.
    if (io_.self_mask != nullptr)
        graph_exec::set_input_f32(io_.self_mask,
                                  graph_exec::prefix_mask(1, io_.self_mask->ne[0], n_past_ + 1, setup_.masked));
    if (io_.cross_mask != nullptr)
        graph_exec::set_input_f32(
            io_.cross_mask, graph_exec::prefix_mask(1, io_.cross_mask->ne[0], setup_.cross_visible, setup_.masked));
    if (velora_status st = compute()) return st;
    // n_past_ has not advanced yet, so the hook gets the position just computed.
    if (hooks_.after_compute) hooks_.after_compute(io_, n_past_);
    return VELORA_OK;
}

velora_status StepDecoder::build_reused(int32_t window) {
    // Cleared first so that an early return leaves the graph marked unusable; the next step then
    // takes the first-build path in step_reused instead of feeding old handles.
    built_ = false;
    if (!graph_exec::ensure_compute_ctx(s_, setup_.reused_ctx_bytes)) {
        report(StepFailure::context);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    if (hooks_.reserve)
        if (velora_status st = hooks_.reserve(window)) return st;
    int64_t start = hooks_.timed ? now_us() : 0;
    io_ = hooks_.build_reused(s_.graph_ctx, window);
    // kv_row and self_mask are mandatory here because step_reused writes both without a null
    // check; position stays optional.
    if (io_.graph == nullptr || io_.token == nullptr || io_.kv_row == nullptr || io_.self_mask == nullptr ||
        !has_output(io_)) {
        report(StepFailure::build);
        io_ = StepGraphIO{};
        return VELORA_ERR_GGUF_LOAD;
    }
    // The cross mask is uploaded once per build: keep the allocator from reusing its memory.
    if (io_.cross_mask != nullptr) ggml_set_output(io_.cross_mask);
    time(StepPhase::build, start);
    start = hooks_.timed ? now_us() : 0;
    const bool allocated = graph_exec::alloc_graph(s_, io_.graph, setup_.family, setup_.reused_site);
    time(StepPhase::alloc, start);
    if (!allocated) {
        report(StepFailure::alloc);
        io_ = StepGraphIO{};
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // cross_visible cannot change, as setup_ is const, so this one upload serves the steps until
    // the next build.
    if (io_.cross_mask != nullptr)
        graph_exec::set_input_f32(
            io_.cross_mask, graph_exec::prefix_mask(1, io_.cross_mask->ne[0], setup_.cross_visible, setup_.masked));
    built_ = true;
    return VELORA_OK;
}

velora_status StepDecoder::step_reused(int32_t token) {
    if (!built_) {
        window_ = StepWindow(1, setup_.initial_window, setup_.window_cap);
        // The prompt may already reach past initial_window, so the window grows for the current
        // position before the graph's size is taken from it.
        window_.grow_to(n_past_);
        window_.reset(n_past_);
        if (velora_status st = build_reused(window_.size())) return st;
    } else if (window_.grow_to(n_past_)) {
        if (velora_status st = build_reused(window_.size())) return st;
    }
    // Usable rows are 0 .. size - 1, so a window of 64 rejects position 64. Checking before the
    // uploads keeps kv_row from naming a row outside the graph's window.
    if (n_past_ >= window_.size()) {
        log_msg(VELORA_LOG_ERROR, "%s: step position %d lies past the KV window cap (%d)", setup_.tag, n_past_,
                window_.cap());
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    graph_exec::set_input_i32(io_.token, {token});
    if (io_.position != nullptr) graph_exec::set_input_i32(io_.position, {n_past_});
    graph_exec::set_input_i64(io_.kv_row, {n_past_});
    // The mask state lives in window_ across steps, so only the new position is revealed here,
    // while the tensor is uploaded again before each computation.
    window_.reveal(n_past_);
    window_.upload(io_.self_mask);
    return compute();
}

} // namespace decode
} // namespace velora
