// The cohere run-batch hook: on backends without a batched decoder the clips run one by one through
// the run hook; elsewhere the clips' mel features are computed in parallel, each clip is encoded
// alone, and all of them decode together through the transformer decoder kit's batched run.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "arch/cohere/cohere_run.h"
#include "arch/cohere/run_parts.h"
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
namespace cohere {
namespace {

constexpr const char *k_tag = "cohere run_batch";

velora_status run_batched(CohereSession &s, const CohereModel &m, const float *const *pcm, const int *n_samples, int n,
                          const velora_run_params *params) {
    std::vector<int32_t> prompt;
    std::string missing;
    if (prompt_ids(m, run_language(params), prompt, missing) != VELORA_OK) return VELORA_ERR_INVALID_ARGUMENT;
    transformer_decoder::RunMessages msg;
    msg.cross_context = "ggml_init for cross_kv failed";
    msg.cross_alloc = "cross_kv graph allocation failed";
    transformer_decoder::ClipDecoder d{s, m.plan, decoder_view(m.weights), decoder_config(m.hparams), k_tag, msg};
    const CohereHParams &hp = m.hparams;
    transformer_decoder::BatchHooks h;
    h.mel = [&m](const float *pcm_i, int count, std::vector<float> &mel, int32_t &frames) {
        return compute_mel(m, pcm_i, count, 1, mel, frames);
    };
    h.too_long = [&m](int32_t frames, int clip) { return too_long(m, frames, k_tag, clip); };
    h.encode = [&s, &m](const std::vector<float> &mel, int32_t frames, std::vector<float> &out, int32_t &T) {
        return encode_to_host(s, m, mel, frames, out, T, "cohere encode_one_to_host");
    };
    h.budget = [&hp](int32_t t_max, int32_t n_ctx) { return token_budget(hp, t_max, n_ctx); };
    h.fill = [&m](velora_session::ResultSet &r, const std::vector<int32_t> &tokens) {
        fill_untimed_result(r, m.vocab, tokens);
    };
    h.cache_failure = [](int32_t, int32_t, int) {
        log_msg(VELORA_LOG_ERROR, "cohere run_batch: batched KV cache allocation failed — out of memory.");
    };
    return transformer_decoder::run_batched(d, h, pcm, n_samples, n, prompt, context_limit(s, hp), hp.eos_id);
}

} // namespace

velora_status cohere_run_batch(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                               const velora_run_params *params) {
    return transformer_decoder::route_batch<CohereSession, CohereModel>(
        base, &arch, pcm, n_samples, n, params,
        [&](CohereSession &s, const CohereModel &m) { return run_batched(s, m, pcm, n_samples, n, params); });
}

} // namespace cohere
} // namespace velora
