// Graph allocation on a ggml scheduler, with a debug line whenever a backend's buffer size changes.
#pragma once

#include "ggml-backend.h"

namespace velora {

// Returns whether ggml_backend_sched_alloc_graph succeeded. `tag` is the family name, `site` the
// call site within the family, `extent` an optional size printed beside the sizes (negative: none).
bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph *graph, const char *tag, int site, long long extent);

namespace detail {
// Drops the recorded sizes of a scheduler that is being freed.
void forget_sched_sizes(ggml_backend_sched_t sched);
} // namespace detail

} // namespace velora
