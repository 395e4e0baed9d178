// The per-operator wall-clock profile of a run (VELORA_PERF_DEBUG): the scheduler's evaluation
// callback observes every node, which makes it compute the graph node by node.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace moss {

struct OpProf {
    static constexpr int k_codes = 101;
    int64_t us[k_codes] = {};
    int64_t calls[k_codes] = {};
    int64_t start = 0;
};

// The scheduler's evaluation callback over an OpProf (NULL: observes nothing).
bool op_prof_eval_cb(ggml_tensor *t, bool ask, void *user);

// "[profile] <name> per-op wall (node-by-node) ..." and one line per operation, largest first.
void op_prof_report(const char *name, const OpProf &p);

} // namespace moss
} // namespace velora
