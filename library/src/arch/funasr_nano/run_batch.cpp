// The funasr_nano batch hook: with decoder flash, more than one utterance and no dumping, the
// utterances share one batched cache, one batched prefill and one batched step loop; otherwise each
// goes through the single run.
#include <algorithm>
#include <vector>

#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run_parts.h"
#include "batch.h"
#include "common/llm/batched.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace funasr_nano {
namespace {

constexpr const char *k_batch = "funasr_nano run_batch";

struct Utterance {
    char active = 0;
    velora_status status = VELORA_ERR_INVALID_ARGUMENT;
    std::vector<float> embd; // the kept adaptor rows
    int n_audio = 0;
    std::vector<int32_t> prompt;
    int audio_offset = 0;
    std::vector<float> features;
    int T = 0;
};

// Whether the batch goes on batched (false: every utterance through the single run).
enum class Prepared { batched, serial };

// Encoder, adaptor and prompt of every utterance in input order. 13 on abort.
velora_status prepare(FunAsrNanoSession &s, const FunAsrNanoModel &m, std::vector<Utterance> &u,
                      const prompting::FittedPrompt &hotwords, const char *language, bool use_itn, int32_t C,
                      int64_t &encode_us, Prepared &how) {
    const int32_t llm_dim = m.hparams.adaptor.llm_dim;
    how = Prepared::batched;
    for (size_t j = 0; j < u.size(); ++j) {
        Utterance &x = u[j];
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        if (x.T == 0) continue;
        s.features.swap(x.features);
        int64_t enc_us = 0;
        const int64_t t0 = now_us();
        const velora_status st = encode_and_adapt(s, m, x.T, true, enc_us);
        s.features.swap(x.features);
        encode_us += us_since(t0);
        // A failed encoder or adaptor skips the utterance, which keeps status 1.
        if (st != VELORA_OK) continue;
        x.n_audio = compute_fake_token_len(x.T, m.hparams.adaptor.use_low_frame_rate);
        x.embd.assign(s.audio_embd.begin(), s.audio_embd.begin() + static_cast<std::ptrdiff_t>(x.n_audio) * llm_dim);
        if (std::max(C - k_hotword_reserve - x.n_audio, 0) < static_cast<int32_t>(hotwords.term_ids.size())) {
            how = Prepared::serial;
            return VELORA_OK;
        }
        if (build_funasr_nano_prompt(m.vocab, m.chat, hotwords.terms_text, language, use_itn, x.n_audio, x.prompt,
                                     x.audio_offset) != VELORA_OK)
            continue;
        const int32_t len = static_cast<int32_t>(x.prompt.size());
        if (int64_t{C} < int64_t{len} + k_min_budget) {
            log_msg(VELORA_LOG_ERROR,
                    "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                    "for output within the %d-token context (need %d). Shorten the audio (see "
                    "velora_capabilities.max_audio_ms) or split it.",
                    static_cast<int>(j), x.n_audio, len - x.n_audio, C, len + k_min_budget);
            x.status = VELORA_ERR_AUDIO_TOO_LONG;
            continue;
        }
        x.active = 1;
    }
    return VELORA_OK;
}

velora_status decode_all(FunAsrNanoSession &s, const FunAsrNanoModel &m, const std::vector<Utterance> &u, int32_t C,
                         llm::BatchedDecode &out, std::vector<char> &active) {
    const FunAsrNanoHParams &hp = m.hparams;
    int32_t L = 0, A = 0;
    std::vector<llm::SplicedPrompt> prompts(u.size());
    active.assign(u.size(), 0);
    for (size_t i = 0; i < u.size(); ++i) {
        if (!u[i].active) continue;
        active[i] = 1;
        L = std::max(L, static_cast<int32_t>(u[i].prompt.size()));
        A = std::max(A, u[i].n_audio);
        prompts[i].ids = u[i].prompt.data();
        prompts[i].n_tokens = static_cast<int32_t>(u[i].prompt.size());
        prompts[i].rows = u[i].embd.data();
        prompts[i].rows_at = u[i].audio_offset;
        prompts[i].n_rows = u[i].n_audio;
    }
    llm::BatchedDecodeConfig cfg;
    cfg.budget = generation_budget(m.lm_context.ms_per_audio_token, A, C - L);
    cfg.n_kv = llm::kv_length_for(int64_t{L} + cfg.budget, C);
    cfg.eos = hp.eos_id;
    cfg.backend = m.plan.primary;
    cfg.shape = {hp.dec.head_dim, hp.dec.n_kv_heads, hp.dec.n_layers};
    cfg.prefill_ctx_bytes = k_ctx_batched_prefill;
    cfg.step_ctx_bytes = k_ctx_batched_step;
    cfg.family = k_family;
    cfg.run_caller = k_batch;
    cfg.prefill_caller = "funasr_nano prefill(batched)";
    cfg.step_caller = "funasr_nano step(batched)";
    return llm::decode_batched(s, decoder_view(m.weights, hp), prompts, active, cfg, out);
}

} // namespace

velora_status run_batch_serial(FunAsrNanoSession *s, const float *const *pcm, const int *n_samples, int n,
                               const velora_run_params *params) {
    return velora::run_batch_serial(s, pcm, n_samples, n,
                                    [&](const float *item, int count) { return run(s, item, count, params); });
}

velora_status run_batch(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples == nullptr || n <= 0 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<FunAsrNanoSession &>(*base);
    const auto &m = static_cast<const FunAsrNanoModel &>(*s.model);
    if (m.plan.backends.empty() || !m.frontend) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    if (!s.dec_flash || n == 1 || debug::enabled()) return run_batch_serial(&s, pcm, n_samples, n, params);

    const int32_t C = run_context(s, m);
    const char *language = params != nullptr ? params->language : nullptr;
    const bool use_itn = resolve_use_itn(m, params);
    prompting::FittedPrompt hotwords;
    if (fit_hotwords(m.vocab, params, C - k_hotword_reserve, k_batch, hotwords) != VELORA_OK)
        return run_batch_serial(&s, pcm, n_samples, n, params);

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t t0 = now_us();
    parallel_for_all(n, s.n_threads < 1 ? default_n_threads(8) : s.n_threads, [&](int i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || n_samples[i] <= 0) return true;
        const int T = m.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), x.features);
        if (T > 0) x.T = T;
        return true;
    });
    const int64_t frontend_us = us_since(t0);
    int64_t encode_us = 0;
    Prepared how = Prepared::batched;
    if (velora_status st = prepare(s, m, u, hotwords, language, use_itn, C, encode_us, how)) return st;
    if (how == Prepared::serial) return run_batch_serial(&s, pcm, n_samples, n, params);

    llm::BatchedDecode d;
    std::vector<char> active;
    const bool any = std::any_of(u.begin(), u.end(), [](const Utterance &x) { return x.active != 0; });
    if (any)
        if (velora_status st = decode_all(s, m, u, C, d, active)) return st;
    const int64_t div = std::max<int64_t>(std::count(active.begin(), active.end(), 1), 1);
    for (size_t i = 0; i < u.size(); ++i) {
        velora_session::ResultSet r;
        if (any && active[i]) {
            shape_result(m, d.tokens[i], n_samples[i], r);
            r.status = llm::batched_stop_status(d.reasons[i]);
            if (r.status != VELORA_OK) s.truncated = true;
            r.frontend_us = frontend_us / div;
            r.encode_us = encode_us / div;
            r.decode_us = d.stats.elapsed_us / div;
        } else {
            r.status = u[i].status;
        }
        s.result_sets.push_back(std::move(r));
    }
    return VELORA_OK;
}

} // namespace funasr_nano
} // namespace velora
