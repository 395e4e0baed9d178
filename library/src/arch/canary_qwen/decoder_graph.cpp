// The decoder graphs of the kit behind the family's argument checks.
#include "arch/canary_qwen/graphs.h"
#include "log.h"

namespace velora {
namespace canary_qwen {
namespace {

constexpr const char *k_decoder = "canary_qwen decoder";

bool cache_ready(const causal_lm::KvCache &cache) { return cache.k != nullptr && cache.v != nullptr; }

// The common check of both batched builders, which have no path without flash attention. positions
// is the prompt length for a prefill and the cache window for a step; sizes holds further lengths
// that must be at least 1.
bool batched_ok(ggml_context *ctx, const causal_lm::KvCache &cache, int32_t positions, int32_t B, bool flash,
                std::initializer_list<int32_t> sizes) {
    // The cache must have been made for exactly B sequences: one for 4 is refused when B is 3. Its
    // positions may exceed the request but not fall short of it.
    bool ok = flash && ctx != nullptr && B >= 1 && positions >= 1 && cache_ready(cache) && cache.n_seq == B &&
              cache.n_ctx >= positions;
    for (int32_t s : sizes)
        ok = ok && s >= 1;
    return ok;
}

} // namespace

// Tests the arguments in order and logs the first failure only. A prompt without audio rows
// passes, an empty prompt does not.
bool prefill_arguments_ok(const causal_lm::KvCache &cache, int32_t t_prompt, int32_t t_audio, int32_t prefix_len,
                          int32_t suffix_len) {
    if (t_prompt <= 0 || t_audio < 0) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid arg (T_prompt=%d, T_audio=%d)", k_decoder, t_prompt, t_audio);
        return false;
    }
    // The three parts must fill the prompt exactly: prefix 8, audio 100 and suffix 6 need T_prompt
    // 114. The sum runs in 64 bits so that large lengths cannot wrap into a match.
    if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + t_audio + suffix_len != t_prompt) {
        log_msg(VELORA_LOG_ERROR, "%s: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", k_decoder,
                prefix_len, t_audio, suffix_len, t_prompt);
        return false;
    }
    if (!cache_ready(cache)) {
        log_msg(VELORA_LOG_ERROR, "%s: kv_cache not initialized", k_decoder);
        return false;
    }
    // A prompt that fills the cache exactly passes, but leaves no position for generated tokens.
    if (cache.n_ctx < t_prompt) {
        log_msg(VELORA_LOG_ERROR, "%s: T_prompt=%d exceeds kv_cache.n_ctx=%d", k_decoder, t_prompt, cache.n_ctx);
        return false;
    }
    return true;
}

llm::PrefillChunkGraph build_prefill_graph(ggml_context *ctx, const llm::DecoderView &view, causal_lm::KvCache &cache,
                                           const llm::SplicedPrompt &prompt, int32_t prefix_len, int32_t suffix_len,
                                           bool flash, bool last_only) {
    // Tested here because prefill_arguments_ok does not receive the context. Each failure in these
    // builders logs and returns a value-initialized graph.
    if (ctx == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid arg (T_prompt=%d, T_audio=%d)", k_decoder, prompt.n_tokens,
                prompt.n_rows);
        return {};
    }
    if (!prefill_arguments_ok(cache, prompt.n_tokens, prompt.n_rows, prefix_len, suffix_len)) return {};
    llm::SplicedPrompt p = prompt;
    // The audio rows start right behind the prefix. This replaces any rows_at the caller set, on a
    // copy because prompt is const.
    p.rows_at = prefix_len;
    llm::PrefillOpts opts;
    opts.flash = flash;
    opts.last_only = last_only;
    // Start 0 and length n_tokens make the whole prompt a single chunk.
    return llm::build_prefill_chunk(ctx, view, cache, p, 0, p.n_tokens, opts, k_decoder);
}

llm::StepGraph build_step_graph(ggml_context *ctx, const llm::DecoderView &view, causal_lm::KvCache &cache,
                                int32_t n_kv, bool flash) {
    if (ctx == nullptr || n_kv <= 0) {
        log_msg(VELORA_LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", n_kv);
        return {};
    }
    if (!cache_ready(cache)) {
        log_msg(VELORA_LOG_ERROR, "canary_qwen step: kv_cache not initialized");
        return {};
    }
    // A window equal to n_ctx is allowed: it spans the full cache.
    if (n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
        return {};
    }
    return llm::build_step(ctx, view, cache, n_kv, flash, "canary_qwen step");
}

llm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context *ctx, const llm::DecoderView &view,
                                                     causal_lm::KvCache &cache, int32_t T, int32_t T_audio_max,
                                                     int32_t B, bool flash) {
    // T_audio_max must be at least 1, unlike the single prefill, which accepts a prompt without
    // audio.
    if (!batched_ok(ctx, cache, T, B, flash, {T_audio_max})) {
        log_msg(VELORA_LOG_ERROR, "canary_qwen prefill(batched): invalid arg");
        return {};
    }
    return llm::build_prefill_batched(ctx, view, cache, T, T_audio_max, B, flash, "canary_qwen prefill(batched)");
}

causal_lm::StepBatchedIO build_step_graph_batched(ggml_context *ctx, const llm::DecoderView &view,
                                                  causal_lm::KvCache &cache, int32_t n_kv, int32_t B, bool flash) {
    // The window n_kv is held against the cache size, and a step has no further lengths to check.
    if (!batched_ok(ctx, cache, n_kv, B, flash, {})) {
        log_msg(VELORA_LOG_ERROR, "canary_qwen step(batched): invalid arg");
        return {};
    }
    return llm::build_step_batched(ctx, view, cache, n_kv, B, flash, "canary_qwen step(batched)");
}

} // namespace canary_qwen
} // namespace velora
