/*
 * Runs ggml graphs on a set of backends through one scheduler. A test builds its graph in the
 * context from context(), then calls run(), and may call compute() to repeat the same graph with
 * new inputs. Asking for another context frees the tensors of the earlier one.
 */
#include "support/sched_compute.h"

#include "ggml.h"
#include "sched_graph.h"
#include "teardown.h"
#include "threads.h"

namespace velora_test {

SchedCompute::SchedCompute(std::vector<ggml_backend_t> backends, int n_threads) {
    sched_ = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    if (sched_ != nullptr) velora::configure_sched_n_threads(sched_, n_threads);
}

SchedCompute::~SchedCompute() {
    if (ctx_ != nullptr) ggml_free(ctx_);
    velora::safe_sched_free(sched_);
}

ggml_context *SchedCompute::context(size_t bytes) {
    if (ctx_ != nullptr) ggml_free(ctx_);
    ggml_init_params params = {bytes, nullptr, true};
    ctx_ = ggml_init(params);
    return ctx_;
}

bool SchedCompute::run(ggml_cgraph *graph, const std::function<void()> &fill) {
    if (sched_ == nullptr || graph == nullptr) return false;
    // The reset drops the previous graph's allocation. `fill` must wait until allocation has
    // succeeded, because the input tensors have no memory before that.
    ggml_backend_sched_reset(sched_);
    if (!velora::alloc_sched_graph(sched_, graph, "test", 0, -1)) return false;
    fill();
    return ggml_backend_sched_graph_compute(sched_, graph) == GGML_STATUS_SUCCESS;
}

bool SchedCompute::compute(ggml_cgraph *graph) {
    return ggml_backend_sched_graph_compute(sched_, graph) == GGML_STATUS_SUCCESS;
}

} // namespace velora_test
