// Running a family's graphs on a session: the session's scheduler over its own compute backends, its
// no-allocation compute context, graph allocation and compute, input setters and output readers, and
// the backend facts that choose a decoder's route (a fresh graph per step, one reusable step graph,
// or the batched decoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "session.h"

namespace velora {

struct BackendPlan;

namespace graph_exec {

// The session's scheduler of `graph_nodes` nodes (no parallel copies, operation offload on) over the
// session's own compute backends, both made on first use, the backends from the devices of the
// model's plan; false when either cannot be made (a backend failure is logged, a scheduler failure
// is left to the caller's words).
bool ensure_session_scheduler(SessionCore &s, const BackendPlan &plan, const char *family, size_t graph_nodes);

// ensure_session_scheduler with 16384 nodes and the session's thread count applied; false after the
// line "<family> run: ggml_backend_sched_new failed".
bool ensure_scheduler(SessionCore &s, const BackendPlan &plan, const char *family);

// Frees the session's scheduler, and with it the compute buffers it grew to the largest graph it
// allocated, and makes a new one of `graph_nodes` nodes with the session's thread count: the next
// graph gets buffers of its own size. For a phase whose graphs are much smaller than the last phase's
// (decoding after the encoder). False after the line "<family> run: ggml_backend_sched_new failed".
bool renew_scheduler(SessionCore &s, const BackendPlan &plan, const char *family, size_t graph_nodes);

// Bytes of the compute buffers the session's scheduler holds over all its backends (0 without one).
size_t compute_buffer_bytes(const SessionCore &s);

// Resets a held compute context of at least `bytes`, else replaces it by a new no-allocation
// context of exactly `bytes`; false when that cannot be created.
bool ensure_compute_ctx(SessionCore &s, uint64_t bytes);

// Frees the held compute context and creates one of exactly `bytes`.
bool new_compute_ctx(SessionCore &s, uint64_t bytes);

// Resets the scheduler and allocates the graph on it (`site` tells the family's call sites apart in
// the allocation debug line).
bool alloc_graph(SessionCore &s, ggml_cgraph *graph, const char *family, int site);

// Computes an allocated graph; the ggml status.
ggml_status compute_graph(SessionCore &s, ggml_cgraph *graph);

// Whether the allocator gave an input tensor memory: an input the graph does not use is left unbound.
bool input_bound(const ggml_tensor *t);

// The setters write an input the allocator bound and skip one it left unbound (or NULL).
void set_input_f32(ggml_tensor *t, const std::vector<float> &v);
void set_input_i32(ggml_tensor *t, const std::vector<int32_t> &v);
void set_input_i64(ggml_tensor *t, const std::vector<int64_t> &v);
void set_input_f16(ggml_tensor *t, const std::vector<float> &v);

// Reads `count` floats of a computed F32 tensor starting at element `first`.
void read_f32(const ggml_tensor *t, int64_t first, int64_t count, std::vector<float> &out);

// Additive mask of `rows` rows of `cols`: 0 where column < visible(row), `hidden` beyond.
std::vector<float> prefix_mask(int64_t rows, int64_t cols, int64_t visible, float hidden);

// A graph of `size` nodes, or NULL when the context has no room for it (ggml would abort).
ggml_cgraph *new_graph(ggml_context *ctx, size_t size);

// A graph of `size` nodes expanded over `out`; NULL, after the error line "<what>: ggml_new_graph_custom
// failed", when the context has no room for it.
ggml_cgraph *new_graph_over(ggml_context *ctx, size_t size, ggml_tensor *out, const char *what);

// Decoder steps build one graph per step on these backends (and while dumping tensors); elsewhere
// one step graph is built per attempt and reused.
bool per_step_graphs(const BackendPlan &plan);

// Whether a batched decoder may run: a GPU backend with flash attention, no tensor dumping.
bool batched_route_available(const BackendPlan &plan, bool flash);

// Test switches: take the reusable step graph, fresh step graphs (where a family chooses its route
// itself) or the batched decoder on any backend.
namespace testing {
extern bool force_step_graph;
extern bool force_fresh_steps;
extern bool force_batched_route;
} // namespace testing

} // namespace graph_exec
} // namespace velora
