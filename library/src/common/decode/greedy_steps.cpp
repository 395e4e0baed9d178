/*
 * Runs one stream's token loop: the current token is tested, kept and fed to the decoder, and the
 * next one is chosen from that step's output. Stops return VELORA_OK with a reason; an abort or
 * failed step returns its status and leaves reason as it was.
 */
#include "common/decode/greedy_steps.h"

#include "common/decode/prompt_prefill.h"
#include "repetition.h"

namespace velora {
namespace decode {

velora_status run_greedy_steps(SessionCore &s, StepDecoder &decoder, const GreedyParams &params,
                               const GreedyHooks &hooks, int32_t first, std::vector<int32_t> &tokens,
                               StopReason &reason, EncDecKvCache *cache) {
    int32_t token = first;
    for (int32_t kept = 0;; ++kept) {
        // Tested before the end token: with a budget of 3, a fourth choice that is the end token
        // still reports budget.
        if (kept >= params.token_budget) {
            reason = StopReason::budget;
            return VELORA_OK;
        }
        if (token == params.end_token) {
            reason = StopReason::end_token;
            return VELORA_OK;
        }
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        tokens.push_back(token);
        if (hooks.kept) hooks.kept(token);
        if (params.repetition_guard && stop_on_repetition(tokens, params.tag, params.level)) {
            reason = StopReason::repetition;
            return VELORA_OK;
        }
        // The token is already in the list here, so the last one is kept without being fed.
        if (decoder.n_past() >= params.position_cap) {
            reason = StopReason::budget;
            return VELORA_OK;
        }
        if (velora_status st = decoder.step(token)) return st;
        if (cache != nullptr) cache->n_past[0] = cache->n_past[1] = decoder.n_past();
        token = hooks.choose ? hooks.choose(decoder.io()) : chosen_token(decoder.io().best, decoder.io().logits, 0);
    }
}

} // namespace decode
} // namespace velora
