/*
 * Manages each session's graph scratch from run to run: the scheduler is asked for with room for
 * 8192 nodes, while the compute context is replaced on request.
 */
#include "arch/parakeet/run_support.h"

#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "env.h"
#include "graph_exec.h"

namespace velora {
namespace parakeet {
namespace {

constexpr int k_graph_nodes = 8192;

} // namespace

ggml_type attention_type(int32_t kv_type) {
    if (kv_type == 1) return GGML_TYPE_F32;
    if (kv_type == 2) return GGML_TYPE_F16;
    return GGML_TYPE_COUNT;
}

bool ensure_session_sched(ParakeetSession &s, const ParakeetModel &m) {
    return graph_exec::ensure_session_scheduler(s, m.plan, "parakeet", k_graph_nodes);
}

bool replace_compute_ctx(ParakeetSession &s, size_t bytes) {
    if (s.graph_ctx != nullptr) {
        // The release hook comes before ggml_free, while the old tensors still exist; the graph
        // cache and enc_out are then cleared so that neither can point into the freed context.
        s.on_scratch_released();
        ggml_free(s.graph_ctx);
        s.graph_ctx = nullptr;
    }
    s.graph_cache.clear();
    s.enc_out = nullptr;
    ggml_init_params ip = {bytes, nullptr, true};
    s.graph_ctx = ggml_init(ip);
    return s.graph_ctx != nullptr;
}

} // namespace parakeet
} // namespace velora
