// Running one graph on the session: compute contexts, the scheduler, allocation, upload and compute.
#include "arch/voxtral_realtime/run_parts.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace voxtral_realtime {

// The size is widened before the shift: 4096 MiB is 2^32 bytes, which would wrap to 0 in 32 bits.
// A null message fails silently and leaves the reporting to the caller.
velora_status fresh_ctx(Session &s, uint32_t mib, const char *message) {
    if (graph_exec::new_compute_ctx(s, uint64_t{mib} << 20)) return VELORA_OK;
    if (message != nullptr) log_msg(VELORA_LOG_ERROR, "%s", message);
    return VELORA_ERR_OUT_OF_MEMORY;
}

velora_status ensure_sched(Session &s, const Model &m) {
    return graph_exec::ensure_scheduler(s, m.plan, "voxtral_realtime") ? VELORA_OK : VELORA_ERR_BACKEND;
}

velora_status run_graph(Session &s, const Model &m, ggml_cgraph *graph, const std::function<void()> &upload,
                        const char *alloc_msg, const char *compute_msg, int64_t *compute_us) {
    // Any status other than VELORA_OK counts as true and is passed straight on.
    if (velora_status st = ensure_sched(s, m)) return st;
    if (!graph_exec::alloc_graph(s, graph, "voxtral_realtime", 1)) {
        log_msg(VELORA_LOG_ERROR, "%s", alloc_msg);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Runs after allocation, because the graph's inputs have no memory to write to before it.
    if (upload) upload();
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = now_us();
    const ggml_status gs = graph_exec::compute_graph(s, graph);
    // Covers the compute alone, without allocation or upload, and is stored even when the compute
    // fails.
    if (compute_us != nullptr) *compute_us = us_since(t0);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s", compute_msg);
        return VELORA_ERR_BACKEND;
    }
    return VELORA_OK;
}

} // namespace voxtral_realtime
} // namespace velora
