// The decoder graphs: the kit's prefill, step and verification graphs with the audio rows summed
// into the token embeddings and the delay-folded feed-forward norms.
#include "arch/voxtral_realtime/graphs.h"
#include "log.h"

namespace velora {
namespace voxtral_realtime {

// Builds the whole prompt as one chunk at positions 0 to T - 1. A prompt passes only if it carries
// rows to sum and has exactly one row per token, so a prompt of 40 tokens with 39 rows is refused.
// The cache must hold at least T positions; T equal to n_ctx still fits.
llm::PrefillChunkGraph build_prefill_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                                           causal_lm::KvCache &cache, ggml_tensor *scales,
                                           const llm::SplicedPrompt &prompt, bool flash, bool all_logits) {
    const int32_t T = prompt.n_tokens;
    if (ctx == nullptr || T <= 0 || cache.k == nullptr || cache.n_ctx < T || !prompt.sum_rows || prompt.n_rows != T) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return {};
    }
    llm::PrefillOpts opts;
    opts.flash = flash;
    // The two options are set as opposites from one flag: either logits for the last position or
    // logits for all of them.
    opts.last_only = !all_logits;
    opts.all_logits = all_logits;
    return llm::build_prefill_chunk(ctx, decoder_view(ctx, w, hp, scales), cache, prompt, 0, T, opts,
                                    "voxtral_realtime prefill");
}

llm::StepGraph build_step_graph(ggml_context *ctx, const Weights &w, const HParams &hp, causal_lm::KvCache &cache,
                                ggml_tensor *scales, int32_t n_kv, bool flash) {
    // A cache without key storage, or shorter than the n_kv positions the step would attend over,
    // is refused before decoder_view and the shared builder use it. The returned record is then
    // default-built, which the caller must test for.
    if (ctx == nullptr || n_kv <= 0 || cache.k == nullptr || cache.n_ctx < n_kv) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", n_kv);
        return {};
    }
    return llm::build_step(ctx, decoder_view(ctx, w, hp, scales), cache, n_kv, flash, "voxtral_realtime step", true);
}

llm::VerifyGraph build_verify_graph(ggml_context *ctx, const Weights &w, const HParams &hp, causal_lm::KvCache &cache,
                                    ggml_tensor *scales, int32_t n_tokens, int32_t n_kv, bool flash) {
    return llm::build_verify(ctx, decoder_view(ctx, w, hp, scales), cache, n_tokens, n_kv, flash,
                             "voxtral_realtime verify");
}

causal_lm::StepBatchedIO build_step_graph_batched(ggml_context *ctx, const Weights &w, const HParams &hp,
                                                  causal_lm::KvCache &cache, ggml_tensor *scales, int32_t n_kv,
                                                  int32_t n, bool flash, ggml_tensor **audio_rows) {
    // The sequence count must equal the cache's own, not merely fit in it: n = 3 on a cache made
    // for 4 sequences is refused. Without flash attention there is no batched step at all, so that
    // is refused here too.
    if (!flash || ctx == nullptr || n_kv <= 0 || n <= 0 || cache.k == nullptr || cache.n_seq != n ||
        cache.n_ctx < n_kv) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, n);
        return {};
    }
    return llm::build_step_batched(ctx, decoder_view(ctx, w, hp, scales), cache, n_kv, n, flash,
                                   "voxtral_realtime step(batched)", audio_rows);
}

// Builds nothing; it applies the same cache conditions as build_step_graph_batched to a prompt of
// P positions, and logs only when it refuses. P equal to n_ctx passes.
bool prefill_batched_args_ok(const causal_lm::KvCache &cache, int32_t P, int32_t n, bool flash) {
    if (flash && P > 0 && n > 0 && cache.k != nullptr && cache.n_seq == n && cache.n_ctx >= P) return true;
    log_msg(VELORA_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", P, n);
    return false;
}

} // namespace voxtral_realtime
} // namespace velora
