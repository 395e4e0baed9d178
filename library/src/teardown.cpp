/*
 * Frees ggml objects so that an exception from a backend, buffer or scheduler free ends as a
 * logged warning and teardown goes on. The release functions build on these wrappers and also
 * clear the caller's references, so a second call finds nothing to free.
 */
#include "teardown.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "ggml.h"
#include "log.h"
#include "sched_graph.h"

namespace velora {
namespace {

// Runs one ggml free function; contains anything it throws (VELORA_TEST_TEARDOWN_THROW injects a
// fault after the free, so the containment path can be tested).
template <class Free> void contained(const char *fn_name, Free &&free_fn) {
    try {
        free_fn();
        // Read again at each free, so a test can switch the fault on and off within one process; a
        // variable that is set but empty counts as off.
        const char *inject = std::getenv("VELORA_TEST_TEARDOWN_THROW");
        if (inject != nullptr && inject[0] != '\0')
            throw std::runtime_error("VELORA_TEST_TEARDOWN_THROW fault injection");
    } catch (const std::exception &e) {
        log_msg(VELORA_LOG_WARNING, "%s threw during teardown (contained; resource may leak): %s", fn_name, e.what());
    } catch (...) {
        log_msg(VELORA_LOG_WARNING, "%s threw an unknown exception during teardown (contained; resource may leak)",
                fn_name);
    }
}

} // namespace

void safe_backend_free(ggml_backend_t backend) {
    if (backend == nullptr) return;
    contained("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer == nullptr) return;
    contained("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void release_tensors(ggml_context *&ctx, ggml_backend_buffer_t &buffer) {
    safe_buffer_free(buffer);
    // The wrapper received a copy of the pointer, so the caller's reference has to be cleared
    // here.
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

void safe_sched_free(ggml_backend_sched_t sched) {
    if (sched == nullptr) return;
    contained("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
    // Also reached after a contained exception, since contained then returns normally.
    detail::forget_sched_sizes(sched);
}

void release_compute_scratch(ggml_backend_sched_t &sched, ggml_context *&graph_ctx) {
    safe_sched_free(sched);
    sched = nullptr;
    if (graph_ctx != nullptr) {
        ggml_free(graph_ctx);
        graph_ctx = nullptr;
    }
}

} // namespace velora
