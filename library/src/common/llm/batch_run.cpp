/*
 * Surrounds the batched decode of an audio-LLM family with its preparation and its results. Front
 * ends run in parallel, the inputs that qualify are added to a BatchPrompts, decode_batch sizes
 * the cache from the longest of them and decodes, and push_batch_results turns the tokens into
 * result sets. The active flags link these steps, since they tell which slots decode and which
 * inputs get a status from the caller instead.
 */
#include "common/llm/batch_run.h"

#include <algorithm>
#include <string>

#include "common/llm/greedy.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace llm {

int64_t front_ends_in_parallel(const velora_session &s, const float *const *pcm, const int *counts, int n,
                               const std::function<void(int i)> &fn) {
    const int64_t t0 = now_us();
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    parallel_for_all(n, threads, [&](int i) {
        // fn runs on several threads at once, so it may write only to data belonging to its own i.
        // Inputs without samples are skipped and their slots stay untouched.
        if (pcm[i] != nullptr && counts[i] > 0) fn(i);
        return true;
    });
    return us_since(t0);
}

// Call it once per input: a second call for the same i would count it twice in taking_part and
// skew the shared times.
void BatchPrompts::add(size_t i, const SplicedPrompt &prompt) {
    prompts[i] = prompt;
    active[i] = 1;
    ++taking_part;
    longest_prompt = std::max(longest_prompt, prompt.n_tokens);
    longest_audio = std::max(longest_audio, prompt.n_rows);
}

velora_status decode_batch(AudioLlmSession &s, const DecoderView &view, const BatchPrompts &p, const BatchRun &run,
                           BatchedDecode &out, int32_t *n_kv) {
    const std::string family = run.family;
    // cfg keeps bare pointers into these strings, so they must live until decode_batched returns.
    const std::string run_caller = family + " run_batch", prefill = family + " prefill(batched)",
                      step = family + " step(batched)";
    BatchedDecodeConfig cfg;
    cfg.budget = run.budget;
    // The sum is formed in 64 bits so that a long prompt plus a large budget cannot overflow.
    cfg.n_kv = kv_length_for(int64_t{p.longest_prompt} + run.budget, run.context);
    cfg.eos = run.eos;
    cfg.backend = run.backend;
    cfg.shape = run.shape;
    cfg.prefill_ctx_bytes = run.prefill_ctx_bytes;
    cfg.step_ctx_bytes = run.step_ctx_bytes;
    cfg.family = run.family;
    cfg.run_caller = run_caller.c_str();
    cfg.prefill_caller = prefill.c_str();
    cfg.step_caller = step.c_str();
    cfg.cache_failed = run.cache_failed;
    if (n_kv != nullptr) *n_kv = cfg.n_kv;
    return decode_batched(s, view, p.prompts, p.active, cfg, out);
}

void push_batch_results(velora_session &s, const BatchPrompts &p, const BatchedDecode &d, const BatchTimes &times,
                        const std::function<velora_status(size_t i)> &status_of, const ShapeBatchResult &shape) {
    // At least 1, so a batch in which nothing took part does not divide by zero. The division
    // drops the remainder: 1000 us among 3 inputs gives 333 each.
    const int64_t share = std::max<int64_t>(p.taking_part, 1);
    for (size_t i = 0; i < p.active.size(); ++i) {
        velora_session::ResultSet r;
        if (p.active[i] && i < d.tokens.size()) {
            shape(i, d.tokens[i], r);
            // Set after shape has run, so a status written by shape is replaced.
            r.status = i < d.reasons.size() ? batched_stop_status(d.reasons[i]) : VELORA_OK;
            if (r.status != VELORA_OK) s.truncated = true;
            r.frontend_us = times.frontend_us / share;
            r.encode_us = times.encode_us / share;
            r.decode_us = times.decode_us / share;
        } else {
            r.status = status_of(i);
        }
        s.result_sets.push_back(std::move(r));
    }
}

velora_status refuse_utterance_too_long(const char *caller, size_t i, int32_t audio, int32_t prompt, int32_t n_ctx,
                                        int32_t need) {
    log_msg(VELORA_LOG_ERROR,
            "%s: utterance %d input too long — %d audio + %d prompt tokens leave no room for output within the "
            "%d-token context (need %d). Shorten the audio (see velora_capabilities.max_audio_ms) or split it.",
            caller, static_cast<int>(i), audio, prompt, n_ctx, need);
    return VELORA_ERR_AUDIO_TOO_LONG;
}

} // namespace llm
} // namespace velora
