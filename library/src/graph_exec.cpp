/*
 * Manages what a session needs to run ggml graphs and picks the decoder route its backend allows.
 * The scheduler and the metadata context live on the session and are reused between graphs until
 * replaced. For each graph the order is: build it in the context, allocate it on the scheduler,
 * set the inputs, compute, then read the outputs. Inputs have no memory before allocation, and the
 * next allocation gives up the previous graph's buffers.
 */
#include "graph_exec.h"

#include "backend_kind.h"
#include "backend_plan.h"
#include "debug_dump.h"
#include "log.h"
#include "sched_graph.h"
#include "session_backends.h"
#include "teardown.h"
#include "threads.h"

namespace velora {
namespace graph_exec {

namespace testing {
bool force_step_graph = false;
bool force_fresh_steps = false;
bool force_batched_route = false;
} // namespace testing

bool ensure_session_scheduler(SessionCore &s, const BackendPlan &plan, const char *family, size_t graph_nodes) {
    // A held scheduler is returned whatever graph_nodes asks for; a different size needs
    // renew_scheduler.
    if (s.sched != nullptr) return true;
    // Backends that already exist are kept, so renewing the scheduler does not create them again.
    if (s.compute_backends.backends.empty() && !init_session_backends(plan, s.compute_backends, family)) return false;
    std::vector<ggml_backend_t> backends = s.compute_backends.backends;
    s.sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), graph_nodes, false, true);
    return s.sched != nullptr;
}

bool ensure_scheduler(SessionCore &s, const BackendPlan &plan, const char *family) {
    // The thread count is not applied again on this path; compute_graph passes the session's
    // current one with each graph.
    if (s.sched != nullptr) return true;
    if (!ensure_session_scheduler(s, plan, family, 16384)) {
        log_msg(VELORA_LOG_ERROR, "%s run: ggml_backend_sched_new failed", family);
        return false;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    return true;
}

bool renew_scheduler(SessionCore &s, const BackendPlan &plan, const char *family, size_t graph_nodes) {
    safe_sched_free(s.sched);
    // Must be null before the next call, which would otherwise take the freed scheduler for a
    // usable one.
    s.sched = nullptr;
    if (!ensure_session_scheduler(s, plan, family, graph_nodes)) {
        log_msg(VELORA_LOG_ERROR, "%s run: ggml_backend_sched_new failed", family);
        return false;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    return true;
}

size_t compute_buffer_bytes(const SessionCore &s) {
    if (s.sched == nullptr) return 0;
    size_t bytes = 0;
    for (int i = 0; i < ggml_backend_sched_get_n_backends(s.sched); ++i)
        bytes += ggml_backend_sched_get_buffer_size(s.sched, ggml_backend_sched_get_backend(s.sched, i));
    return bytes;
}

bool ensure_compute_ctx(SessionCore &s, uint64_t bytes) {
    if (s.graph_ctx != nullptr && s.compute_ctx_size >= bytes) {
        // Keeps the memory but drops its contents: tensors and graphs built in this context
        // earlier must not be used afterwards.
        ggml_reset(s.graph_ctx);
        return true;
    }
    return new_compute_ctx(s, bytes);
}

bool new_compute_ctx(SessionCore &s, uint64_t bytes) {
    if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
    s.graph_ctx = nullptr;
    // Pointer and size are cleared together, so after a failed ggml_init the next
    // ensure_compute_ctx tries to create a context again.
    s.compute_ctx_size = 0;
    // The last field is no_alloc: the context holds only tensor and graph descriptions, so `bytes`
    // need not cover tensor data.
    ggml_init_params params = {static_cast<size_t>(bytes), nullptr, true};
    s.graph_ctx = ggml_init(params);
    if (s.graph_ctx == nullptr) return false;
    s.compute_ctx_size = bytes;
    return true;
}

bool alloc_graph(SessionCore &s, ggml_cgraph *graph, const char *family, int site) {
    // Drops the previous graph's allocation, so read any outputs still needed from it before
    // coming here.
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, family, site, -1);
}

ggml_status compute_graph(SessionCore &s, ggml_cgraph *graph) {
    return compute_sched_graph(s.sched, graph, s.n_threads);
}

bool input_bound(const ggml_tensor *t) { return t != nullptr && t->buffer != nullptr; }

void set_input_f32(ggml_tensor *t, const std::vector<float> &v) {
    if (!input_bound(t)) return;
    // Writes the whole vector from the tensor's start without converting, so the tensor must be
    // F32 and at least as long as v.
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

void set_input_i32(ggml_tensor *t, const std::vector<int32_t> &v) {
    if (!input_bound(t)) return;
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

void set_input_i64(ggml_tensor *t, const std::vector<int64_t> &v) {
    if (!input_bound(t)) return;
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int64_t));
}

void set_input_f16(ggml_tensor *t, const std::vector<float> &v) {
    if (!input_bound(t)) return;
    // Converted in a host buffer first, because the tensor takes two bytes per value, not four.
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}

void read_f32(const ggml_tensor *t, int64_t first, int64_t count, std::vector<float> &out) {
    out.resize(static_cast<size_t>(count));
    // Offsets are in bytes: first 100 and count 50 read 200 bytes from byte 400. Unlike the
    // setters, there is no check for an unbound tensor.
    ggml_backend_tensor_get(t, out.data(), static_cast<size_t>(first) * sizeof(float),
                            static_cast<size_t>(count) * sizeof(float));
}

// Every row gets the same visible count. With cols 4 and visible 3 each row is 0, 0, 0, hidden; a
// visible above cols hides nothing, and zero hides everything.
std::vector<float> prefix_mask(int64_t rows, int64_t cols, int64_t visible, float hidden) {
    std::vector<float> m(static_cast<size_t>(rows * cols), hidden);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < visible && c < cols; ++c)
            m[static_cast<size_t>(r * cols + c)] = 0.0f;
    return m;
}

ggml_cgraph *new_graph(ggml_context *ctx, size_t size) {
    // Compares the graph's own overhead plus a 256-byte margin with what the context has left, so
    // tensors already built there count against it.
    const size_t need = ggml_graph_overhead_custom(size, false) + 256;
    if (ggml_get_mem_size(ctx) < ggml_used_mem(ctx) + need) return nullptr;
    return ggml_new_graph_custom(ctx, size, false);
}

ggml_cgraph *new_graph_over(ggml_context *ctx, size_t size, ggml_tensor *out, const char *what) {
    ggml_cgraph *graph = new_graph(ctx, size);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_new_graph_custom failed", what);
        return nullptr;
    }
    // Adds out and everything it depends on; tensors that out does not reach stay outside the
    // graph.
    ggml_build_forward_expand(graph, out);
    return graph;
}

bool per_step_graphs(const BackendPlan &plan) {
    // Tested first, so this switch also wins over tensor dumping.
    if (testing::force_step_graph) return false;
    const int kind = plan.primary_kind;
    return kind == backend_kind_unknown || kind == backend_kind_cpu || kind == backend_kind_accel || debug::enabled();
}

bool batched_route_available(const BackendPlan &plan, bool flash) {
    // Comes before the test switch, which therefore bypasses only the backend check, not the need
    // for flash attention or the ban on dumping.
    if (!flash || debug::enabled()) return false;
    if (testing::force_batched_route) return true;
    const int kind = plan.primary_kind;
    return kind != backend_kind_unknown && kind != backend_kind_cpu && kind != backend_kind_accel;
}

} // namespace graph_exec
} // namespace velora
