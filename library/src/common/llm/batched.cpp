/*
 * Decodes a batch of prompts greedily in lockstep. The prefill fills the batched cache and yields
 * a first token per active prompt; these tokens seed the state of a loop that runs one step graph
 * until it ends. Sequence slots match the prompts by index, inactive ones included.
 */
#include "common/llm/batched.h"

#include "common/decode/stop_reason.h"
#include "common/llm/greedy.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace llm {

velora_status decode_batched(AudioLlmSession &s, const DecoderView &view, const std::vector<SplicedPrompt> &prompts,
                             const std::vector<char> &active, const BatchedDecodeConfig &cfg, BatchedDecode &out) {
    const int n = static_cast<int>(prompts.size());
    if (velora_status st = s.prepare_batch_cache(cfg.backend, cfg.n_kv, n, cfg.shape, cfg.run_caller, cfg.cache_failed))
        return st;
    std::vector<int32_t> first;
    if (velora_status st =
            run_prefill_batched(s, view, s.kv_batch, prompts, active, cfg.prefill_caller, cfg.prefill_ctx_bytes, first))
        return st;

    causal_lm::StepBatchedState state;
    out.tokens.assign(prompts.size(), {});
    for (size_t i = 0; i < prompts.size(); ++i) {
        const bool on = active[i] != 0;
        state.active.push_back(active[i]);
        // Inactive slots get token 0 and length 0 so that the arrays keep one entry per sequence.
        // An active prompt of 120 tokens fills positions 0 to 119, so its n_past starts at 120,
        // and its prefill token already opens the output.
        state.tokens.push_back(on ? first[i] : 0);
        state.n_past.push_back(on ? prompts[i].n_tokens : 0);
        if (on) out.tokens[i] = {first[i]};
    }
    // The step graph gets a new compute context; what carries over from the prefill is the cache
    // and the tokens copied into `first`.
    if (!graph_exec::new_compute_ctx(s, cfg.step_ctx_bytes)) return VELORA_ERR_OUT_OF_MEMORY;
    causal_lm::StepBatchedIO io =
        build_step_batched(s.graph_ctx, view, s.kv_batch, cfg.n_kv, n, s.dec_flash, cfg.step_caller);
    if (io.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, io.graph, cfg.family, 23)) {
        log_msg(VELORA_LOG_ERROR, "%s: step graph allocation failed — out of memory.", cfg.run_caller);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    return causal_lm::run_batched_step_loop(&s, s.sched, io, n, cfg.n_kv, cfg.eos, cfg.budget, state, out.tokens,
                                            &out.stats, &out.reasons);
}

velora_status batched_stop_status(int32_t reason) {
    if (reason == k_stop_end_token) return VELORA_OK;
    return reason == k_stop_repetition ? VELORA_ERR_OUTPUT_REPETITION : VELORA_ERR_OUTPUT_TRUNCATED;
}

} // namespace llm
} // namespace velora
