// The moss batch hook: with decoder flash, more than one utterance and no dumping, every utterance
// is encoded in turn, all prompts are prefilled in one batched graph and decoded by the batched step
// loop; otherwise each utterance goes through the single run.
#include <algorithm>
#include <vector>

#include "arch/moss/audio_span.h"
#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run_parts.h"
#include "arch/moss/transcript.h"
#include "batch.h"
#include "common/llm/batched.h"
#include "common/llm/greedy.h"
#include "common/nn/causal_lm.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace moss {
namespace {

constexpr const char *k_batch = "moss run_batch";

struct Utterance {
    velora_status status = VELORA_OK;
    std::vector<float> embd;
    int32_t n_audio = 0;
    std::vector<int32_t> prompt;
    std::vector<int32_t> audio_pos;
    char active = 0;
};

velora_status run_serial(MossSession &s, const float *const *pcm, const int *counts, int n,
                         const velora_run_params *params) {
    return run_batch_serial(&s, pcm, counts, n, [&](const float *p, int c) { return run(&s, p, c, params); });
}

// Whether every utterance's prompt fits what the single run would give it: the room for terms, and
// one prefill chunk.
bool shared_decode_fits(const MossModel &m, const float *const *pcm, const int *counts, int n, int32_t C,
                        const std::vector<int32_t> &suffix, size_t term_tokens) {
    const MossHParams &hp = m.hparams;
    std::vector<int32_t> prompt, pos;
    for (int i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || counts[i] <= 0) continue;
        const int32_t tokens = audio_token_length(counts[i], hp);
        build_prompt_tokens(hp, tokens, prompt, pos);
        const int64_t room =
            std::max<int64_t>(int64_t{C} - k_generation_reserve - static_cast<int64_t>(prompt.size()), 0);
        if (room < static_cast<int64_t>(term_tokens)) return false;
        build_prompt_tokens(hp, tokens, prompt, pos, &suffix);
        if (static_cast<int32_t>(prompt.size()) > causal_lm::prefill_chunk_size()) {
            log_msg(VELORA_LOG_DEBUG,
                    "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                    "prefill can chunk",
                    i, prompt.size(), causal_lm::prefill_chunk_size());
            return false;
        }
    }
    return true;
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || counts == nullptr || n < 1 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<MossSession &>(*base);
    const auto &m = static_cast<const MossModel &>(*s.model);
    if (m.plan.backends.empty() || !m.mel) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    if (!s.dec_flash || n == 1 || debug::enabled()) return run_serial(s, pcm, counts, n, params);
    const MossHParams &hp = m.hparams;
    const int32_t C = llm::effective_context(s.n_ctx, hp.dec_max_positions);
    std::vector<int32_t> suffix;
    size_t term_tokens = 0;
    const int32_t budget_terms =
        C - static_cast<int32_t>(hp.prompt_suffix.size() + hp.prompt_prefix.size()) - k_generation_reserve;
    if (moss_prompt_suffix(m, params, budget_terms, suffix, term_tokens) != VELORA_OK ||
        !shared_decode_fits(m, pcm, counts, n, C, suffix, term_tokens))
        return run_serial(s, pcm, counts, n, params);

    std::vector<Utterance> u(static_cast<size_t>(n));
    int32_t t_max = 0, a_max = 0;
    for (int i = 0; i < n; ++i) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        Utterance &x = u[static_cast<size_t>(i)];
        // A missing or empty clip is a bad argument, as it is to the single run.
        if (pcm[i] == nullptr || counts[i] <= 0) {
            x.status = VELORA_ERR_INVALID_ARGUMENT;
            continue;
        }
        int64_t fe = 0, enc = 0;
        x.status = encode_one(s, m, pcm[i], counts[i], false, x.embd, x.n_audio, fe, enc);
        if (x.status != VELORA_OK) continue;
        build_prompt_tokens(hp, x.n_audio, x.prompt, x.audio_pos, &suffix);
        const int32_t T = static_cast<int32_t>(x.prompt.size());
        if (int64_t{C} < int64_t{T} + k_generation_reserve) {
            log_msg(VELORA_LOG_ERROR,
                    "moss run_batch: utterance %d input too long — %d prompt + %d generation exceed the %d-token "
                    "context.",
                    i, T, k_generation_reserve, C);
            x.status = VELORA_ERR_AUDIO_TOO_LONG;
            continue;
        }
        x.active = 1;
        t_max = std::max(t_max, T);
        a_max = std::max(a_max, x.n_audio);
    }
    if (t_max == 0) {
        for (const Utterance &x : u) {
            velora_session::ResultSet r;
            r.status = x.status;
            s.result_sets.push_back(r);
        }
        return VELORA_OK;
    }

    llm::BatchedDecodeConfig cfg;
    cfg.budget = generation_budget(a_max, C - t_max);
    cfg.n_kv = llm::kv_length_for(int64_t{t_max} + cfg.budget, C);
    cfg.eos = hp.eos_token_id;
    cfg.backend = m.plan.primary;
    cfg.shape = {hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers};
    cfg.family = "moss";
    cfg.run_caller = k_batch;
    cfg.prefill_caller = "moss prefill(batched)";
    cfg.step_caller = "moss step(batched)";
    std::vector<llm::SplicedPrompt> prompts(u.size());
    std::vector<char> active(u.size(), 0);
    for (size_t i = 0; i < u.size(); ++i) {
        active[i] = u[i].active;
        if (!u[i].active) continue;
        prompts[i].ids = u[i].prompt.data();
        prompts[i].n_tokens = static_cast<int32_t>(u[i].prompt.size());
        prompts[i].rows = u[i].embd.data();
        prompts[i].n_rows = u[i].n_audio;
        prompts[i].row_positions = u[i].audio_pos.data();
    }
    llm::BatchedDecode d;
    if (velora_status st = llm::decode_batched(s, decoder_view(m.weights, hp), prompts, active, cfg, d)) return st;
    for (size_t i = 0; i < u.size(); ++i) {
        velora_session::ResultSet r;
        if (active[i]) {
            finalize_utterance(r, m, params, d.tokens[i], counts[i]);
            r.status = llm::batched_stop_status(d.reasons[i]);
            if (r.status != VELORA_OK) s.truncated = true;
        } else {
            r.status = u[i].status;
        }
        s.result_sets.push_back(r);
    }
    return VELORA_OK;
}

} // namespace moss
} // namespace velora
