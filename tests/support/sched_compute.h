// A backend scheduler over a model's backends that allocates, fills and computes one graph at a time,
// with one compute context per graph, for the family graph tests.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "ggml-backend.h"

namespace velora_test {

class SchedCompute {
  public:
    SchedCompute(std::vector<ggml_backend_t> backends, int n_threads);
    ~SchedCompute();
    SchedCompute(const SchedCompute &) = delete;
    SchedCompute &operator=(const SchedCompute &) = delete;

    // A fresh no-allocation context (the previous one is freed).
    ggml_context *context(size_t bytes = 32u << 20);
    // Allocates the graph, lets `fill` set its inputs, computes; false on any failure.
    bool run(ggml_cgraph *graph, const std::function<void()> &fill);
    // Computes an already allocated graph again (after new inputs).
    bool compute(ggml_cgraph *graph);

  private:
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context *ctx_ = nullptr;
};

} // namespace velora_test
