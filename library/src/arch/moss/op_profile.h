// The per-operator wall-clock profile of a run (VELORA_PERF_DEBUG): the scheduler's evaluation
// callback observes every node, which makes it compute the graph node by node.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace velora {
namespace moss {

struct OpProf {
    static constexpr int k_codes = 101;
    int64_t us[k_codes] = {};
    int64_t calls[k_codes] = {};
    int64_t start = 0;
};

// Step compute times in ms: with n sorted times, the values at trunc((n - 1) x 0.5), (n - 1) x 0.9
// and (n - 1) x 0.99, and the largest. All 0 for no time.
struct StepSpread {
    double p50_ms = 0, p90_ms = 0, p99_ms = 0, max_ms = 0;
};
StepSpread step_spread(std::vector<int64_t> step_us);

// The scheduler's evaluation callback over an OpProf (NULL: observes nothing).
bool op_prof_eval_cb(ggml_tensor *t, bool ask, void *user);

// "[profile] <name> per-op wall (node-by-node) ..." and one line per operation, largest first.
void op_prof_report(const char *name, const OpProf &p);

} // namespace moss
} // namespace velora
