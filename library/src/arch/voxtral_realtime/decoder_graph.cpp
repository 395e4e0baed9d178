// The decoder graphs: the kit's prefill, step and verification graphs with the audio rows summed
// into the token embeddings and the delay-folded feed-forward norms.
#include "arch/voxtral_realtime/graphs.h"
#include "log.h"

namespace velora {
namespace voxtral_realtime {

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
    opts.last_only = !all_logits;
    opts.all_logits = all_logits;
    return llm::build_prefill_chunk(ctx, decoder_view(ctx, w, hp, scales), cache, prompt, 0, T, opts,
                                    "voxtral_realtime prefill");
}

llm::StepGraph build_step_graph(ggml_context *ctx, const Weights &w, const HParams &hp, causal_lm::KvCache &cache,
                                ggml_tensor *scales, int32_t n_kv, bool flash) {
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

} // namespace voxtral_realtime
} // namespace velora
