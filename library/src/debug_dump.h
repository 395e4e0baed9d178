// Debug tensor dumps: with VELORA_DUMP_DIR set, chosen tensors and host arrays are written to that
// directory as a raw float file (<name>.f32) and a JSON description (<name>.json). Diagnostics go
// to standard error; no function here fails or throws towards its caller. The switch is set once by
// the first init(), from whichever thread, and may be tested on every thread; the name prefixes are
// process-wide and unlocked: dumping itself is meant for one run at a time on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct ggml_cgraph;
struct ggml_tensor;

namespace velora {
namespace debug {

// First call only: reads VELORA_DUMP_DIR and switches dumping on when it is not empty.
void init();
bool enabled();

// Families dump only their standard set of tensors.
bool dump_all_blocks_requested();
const char *dump_sub_blocks_spec();

// The newest pushed prefix is put before every later dump name (no separator).
void push_name_prefix(const char *prefix);
void pop_name_prefix();

// Flags the tensor as a graph output when dumping is on, so its data survives the computation.
ggml_tensor *mark_tensor_for_dump(ggml_tensor *tensor);

// An F32 tensor that has been computed; `stage` may be NULL.
void dump_tensor(const char *name, const ggml_tensor *tensor, const char *stage = nullptr);

// The graph's tensor of that name, when the graph holds one, dumped under the same name.
void dump_graph_tensor(ggml_cgraph *graph, const char *name, const char *stage = nullptr);

// A graph tensor dumped under its graph name, and the stage it is reported as.
struct Tap {
    const char *name;
    const char *stage;
};

// Flags each tap's tensor of the graph for dumping (those the graph holds), and dumps them after
// the computation.
void mark_graph_taps(ggml_cgraph *graph, const Tap *taps, size_t n);
void dump_graph_taps(ggml_cgraph *graph, const Tap *taps, size_t n);
template <size_t N> void mark_taps(ggml_cgraph *graph, const Tap (&taps)[N]) { mark_graph_taps(graph, taps, N); }
template <size_t N> void dump_taps(ggml_cgraph *graph, const Tap (&taps)[N]) { dump_graph_taps(graph, taps, N); }

// A host float array of `count` values with the given shape (outermost first); `stage` may be NULL.
void dump_host_f32(const char *name, const float *values, int64_t count, const int64_t *shape, int rank,
                   const char *stage = nullptr);

// Not NULL, not empty, no control byte, no '/' and no '\'.
bool is_safe_name(const char *name);

} // namespace debug
} // namespace velora
