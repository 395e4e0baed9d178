// Releasing ggml backends, buffers, schedulers and compute scratch without ever throwing.
#pragma once

#include "ggml-backend.h"

struct ggml_context;

namespace velora {

void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
// Also forgets the scheduler's recorded buffer sizes.
void safe_sched_free(ggml_backend_sched_t sched);

// Frees the scheduler and the graph context (when set) and NULLs both references.
void release_compute_scratch(ggml_backend_sched_t &sched, ggml_context *&graph_ctx);

// Frees a tensor context and the buffer that holds its tensors (when set) and NULLs both references.
void release_tensors(ggml_context *&ctx, ggml_backend_buffer_t &buffer);

} // namespace velora
