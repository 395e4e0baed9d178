// The canary run-batch hook: on backends without a batched decoder the clips run one by one through
// the run hook (with its transcript prefix); elsewhere they share one prompt without a prefix and run
// through the transformer decoder kit's batched run.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "arch/canary/canary_run.h"
#include "arch/canary/prompt.h"
#include "arch/canary/run_parts.h"
#include "batch.h"
#include "common/transformer_decoder/batch_run.h"
#include "common/transformer_decoder/hooks.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "result_builder.h"
#include "threads.h"

namespace velora {
namespace canary {
namespace {

constexpr const char *k_tag = "canary run_batch";

// Languages, prompt and context limit are worked out once for all clips; the hooks then supply the
// per-clip work to the kit's batched run.
velora_status run_batched(CanarySession &s, const CanaryModel &m, const float *const *pcm, const int *n_samples, int n,
                          const velora_run_params *params) {
    const CanaryHParams &hp = m.hparams;
    const RunLanguages l = resolve_languages(params);
    int32_t src_id = -1, tgt_id = -1;
    if (velora_status st = language_ids(hp, l, k_tag, false, src_id, tgt_id)) return st;
    // The shared prompt carries no transcript prefix.
    const bool pnc = params == nullptr || params->pnc != VELORA_CONTROL_OFF;
    std::vector<int32_t> prompt;
    // Any failure to build the prompt is reported as the one status, without a log line from here.
    if (build_run_prompt(m, l, src_id, tgt_id, pnc, nullptr, prompt) != VELORA_OK) return VELORA_ERR_INVALID_ARGUMENT;
    const int32_t n_ctx = context_limit(s, hp);
    // Clips sent down this path go through canary_run one at a time, whose own prompt check logs
    // the error and returns the status.
    if (static_cast<int32_t>(prompt.size()) > n_ctx)
        return transformer_decoder::run_clips_serially(&s, pcm, n_samples, n, params, canary_run);
    transformer_decoder::RunMessages msg;
    msg.cross_context = "cross-KV compute context allocation failed";
    msg.cross_alloc = "cross-KV graph allocation failed";
    transformer_decoder::ClipDecoder d{s, m.plan, m.weights.decoder(), decoder_config(hp), k_tag, msg};
    const bool keep = params != nullptr && params->keep_special_tokens;
    const int32_t prompt_len = static_cast<int32_t>(prompt.size());
    // The hooks capture locals of this function by reference, such as the model, so they must not
    // be kept beyond the run_batched call below.
    transformer_decoder::BatchHooks h;
    h.mel = [&m](const float *pcm_i, int count, std::vector<float> &mel, int32_t &frames) {
        return compute_mel(m, pcm_i, count, 1, mel, frames);
    };
    // Passes the clip's index, unlike the single run, which passes -1.
    h.too_long = [&m](int32_t frames, int clip) { return too_long(m, frames, k_tag, clip); };
    h.encode = [&s, &m](const std::vector<float> &mel, int32_t frames, std::vector<float> &out, int32_t &T) {
        return encode_to_host(s, m, mel, frames, out, T, "canary encode_one_to_host");
    };
    // The prompt length is captured by value and holds for every clip, because all share one
    // prompt; frames and context come from the kit.
    h.budget = [&hp, prompt_len](int32_t t_max, int32_t ctx) { return token_budget(hp, t_max, ctx, prompt_len); };
    // The tokens serve as both the text and the raw sequence: with no prefix in the shared prompt
    // there is nothing to put in front, as canary_run does.
    h.fill = [&m, keep](velora_session::ResultSet &r, const std::vector<int32_t> &tokens) {
        fill_result(r, m, tokens, tokens, keep);
    };
    h.cache_failure = [&hp](int32_t cap, int32_t t_max, int count) {
        log_msg(VELORA_LOG_ERROR,
                "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x "
                "%d batch) — out of memory.",
                cap, t_max, hp.dec_d_model, hp.dec_n_layers, count);
    };
    // Takes the prompt by its ids together with n_ctx, which the check above has shown to be large
    // enough for it.
    return transformer_decoder::run_batched(d, h, pcm, n_samples, n, prompt, n_ctx, hp.eos_id);
}

} // namespace

// route_batch receives the expected architecture and the concrete session and model types, so
// run_batched gets typed references. The lambda captures the arguments by reference and is meant
// to be called only during this call.
velora_status canary_run_batch(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                               const velora_run_params *params) {
    return transformer_decoder::route_batch<CanarySession, CanaryModel>(
        base, &arch, pcm, n_samples, n, params,
        [&](CanarySession &s, const CanaryModel &m) { return run_batched(s, m, pcm, n_samples, n, params); });
}

} // namespace canary
} // namespace velora
