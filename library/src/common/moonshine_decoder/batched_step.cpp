/*
 * Checks, allocates and primes a batched step graph, then hands its per-step tensors on through
 * io.
 */
#include "common/moonshine_decoder/batched_step.h"

#include "graph_exec.h"

namespace velora {
namespace moonshine_decoder {

velora_status ready_batched_step(SessionCore &s, const BatchStepGraph &g, const std::vector<float> &cross_mask,
                                 const char *family, int site, velora_status (*oom)(const char *), EncDecStepIO &io) {
    if (g.graph == nullptr || g.argmax == nullptr) return VELORA_ERR_GGUF_LOAD;
    // The flag must be set before alloc_graph, which plans memory reuse, and the mask upload must
    // follow it, since only then does the tensor have memory.
    ggml_set_output(g.cross_mask);
    if (!graph_exec::alloc_graph(s, g.graph, family, site)) return oom("step graph allocation failed");
    graph_exec::set_input_f16(g.cross_mask, cross_mask);
    io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
    return VELORA_OK;
}

} // namespace moonshine_decoder
} // namespace velora
