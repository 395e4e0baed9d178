// The granite_speech batch hook: with decoder flash, more than one utterance and no dumping, every
// front end in parallel, each utterance's encoder and projector in turn, then one batched prefill
// over right-padded prompts and the batched step loop; otherwise each utterance through the run.
#include <algorithm>
#include <vector>

#include "arch/granite/audio.h"
#include "arch/granite/granite_session.h"
#include "arch/granite/prompt.h"
#include "arch/granite/run.h"
#include "arch/granite/run_parts.h"
#include "arch/granite/transcript.h"
#include "batch.h"
#include "common/llm/batched.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "env.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace granite {
namespace {

constexpr int32_t k_min_budget = 256;

struct Utterance {
    char ok = 0;
    velora_status status = VELORA_ERR_INVALID_ARGUMENT; // an empty or failed item
    std::vector<float> input;
    int32_t T = 0;
    std::vector<float> audio;
    int32_t n_audio = 0;
    std::vector<int32_t> ids;
};

velora_status run_serial(GraniteSession &s, const float *const *pcm, const int *counts, int n,
                         const velora_run_params *params) {
    return run_batch_serial(&s, pcm, counts, n, [&](const float *p, int c) { return run(&s, p, c, params); });
}

struct BatchTimes {
    int64_t mel_us = 0;
    int64_t encode_us = 0;
};

// Front ends, then encoders and projectors; 13 on abort, 1 to redo the batch serially (`serial`).
velora_status encode_all(GraniteSession &s, const GraniteModel &m, const float *const *pcm, const int *counts,
                         int32_t ctx, int32_t n_kw, const std::vector<int32_t> &prefix,
                         const std::vector<int32_t> &suffix, std::vector<Utterance> &u, BatchTimes &times,
                         bool &serial) {
    const int n = static_cast<int>(u.size());
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    const int64_t t0 = now_us();
    parallel_for_all(n, threads, [&](int i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (pcm[i] != nullptr && counts[i] > 0)
            if (compute_mel_encoder_input(*m.mel, pcm[i], counts[i], 1, x.input, x.T) != VELORA_OK) x.T = 0;
        return true;
    });
    times.mel_us = us_since(t0);
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        if (x.T < 1) continue;
        EncodeWords words;
        words.quiet = true;
        EncodeTimes et;
        const velora_status st = encode_utterance(s, m, x.input, x.T, words, x.audio, x.n_audio, et);
        times.encode_us += et.encoder_us + et.projector_us;
        if (st != VELORA_OK) {
            x.status = st;
            continue;
        }
        if (x.n_audio < 1) continue;
        if (std::max(ctx - k_context_reserve - x.n_audio, 0) < n_kw) {
            serial = true;
            return VELORA_OK;
        }
        x.ids = prefix;
        x.ids.resize(x.ids.size() + static_cast<size_t>(x.n_audio), 0);
        x.ids.insert(x.ids.end(), suffix.begin(), suffix.end());
        const int32_t tp = static_cast<int32_t>(x.ids.size());
        if (ctx < tp + k_min_budget) {
            log_msg(VELORA_LOG_ERROR,
                    "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                    "output within the %d-token context (need %d). Shorten the audio (see "
                    "velora_capabilities.max_audio_ms) or split it.",
                    i, x.n_audio, tp - x.n_audio, ctx, tp + k_min_budget);
            x.status = VELORA_ERR_AUDIO_TOO_LONG;
            continue;
        }
        x.ok = 1;
        x.status = VELORA_OK;
    }
    return VELORA_OK;
}

int32_t cache_length(int64_t need, int32_t ctx) {
    int64_t s = 1024;
    while (s < need)
        s *= 2;
    return static_cast<int32_t>(std::min<int64_t>(s, ctx));
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || counts == nullptr || n <= 0 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<GraniteSession &>(*base);
    const auto &m = static_cast<const GraniteModel &>(*s.model);
    if (m.plan.backends.empty() || !m.mel) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    if (!s.dec_flash || n == 1 || debug::enabled()) return run_serial(s, pcm, counts, n, params);

    const GraniteHParams &hp = m.hparams;
    const int32_t ctx = run_context(s.n_ctx, hp);
    std::vector<int32_t> prefix, suffix;
    int32_t n_kw = 0;
    if (velora_status st = build_granite_affixes(m, params, ctx - k_context_reserve, prefix, suffix, &n_kw)) return st;

    std::vector<Utterance> u(static_cast<size_t>(n));
    BatchTimes times;
    bool serial = false;
    if (velora_status st = encode_all(s, m, pcm, counts, ctx, n_kw, prefix, suffix, u, times, serial)) return st;
    if (serial) return run_serial(s, pcm, counts, n, params);

    int32_t Tm = 0, Am = 0, n_ok = 0;
    for (const Utterance &x : u)
        if (x.ok) {
            Tm = std::max(Tm, static_cast<int32_t>(x.ids.size()));
            Am = std::max(Am, x.n_audio);
            ++n_ok;
        }
    std::vector<std::vector<int32_t>> tokens(u.size());
    std::vector<int32_t> reasons;
    int64_t step_us = 0;
    int32_t S = 0, K = 0;
    if (n_ok > 0) {
        K = std::max(0,
                     std::min(std::max(granite_predicted_tokens(m, params, std::max(Am, 1)), k_min_budget), ctx - Tm));
        S = cache_length(int64_t{Tm} + K, ctx);
        std::vector<llm::SplicedPrompt> prompts(u.size());
        std::vector<char> active(u.size(), 0);
        for (size_t j = 0; j < u.size(); ++j) {
            if (!u[j].ok) continue;
            active[j] = 1;
            prompts[j].ids = u[j].ids.data();
            prompts[j].n_tokens = static_cast<int32_t>(u[j].ids.size());
            prompts[j].rows = u[j].audio.data();
            prompts[j].rows_at = static_cast<int32_t>(prefix.size());
            prompts[j].n_rows = u[j].n_audio;
        }
        llm::BatchedDecodeConfig cfg;
        cfg.n_kv = S;
        cfg.eos = hp.eos_id;
        cfg.budget = K;
        cfg.backend = m.plan.primary;
        cfg.shape = llm::KvShape{hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers};
        cfg.prefill_ctx_bytes = 64u << 20;
        cfg.step_ctx_bytes = 32u << 20;
        cfg.family = "granite";
        cfg.run_caller = "granite run_batch";
        cfg.prefill_caller = "granite prefill(batched)";
        cfg.step_caller = "granite step(batched)";
        llm::BatchedDecode out;
        if (velora_status st = llm::decode_batched(s, decoder_view(m.weights, hp), prompts, active, cfg, out))
            return st;
        tokens = std::move(out.tokens);
        reasons = std::move(out.reasons);
        step_us = out.stats.elapsed_us;
        if (env::flag("VELORA_PERF_DEBUG")) {
            int32_t steps = 0;
            for (const auto &t : tokens)
                steps = std::max(steps, static_cast<int32_t>(t.size()));
            log_msg(VELORA_LOG_DEBUG,
                    "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                    "enc+proj=%.1fms (serial x%d)  step_loop=%.1fms (%.2fms/step, batched)",
                    n, S, steps, Tm, Am, times.mel_us / 1000.0, times.encode_us / 1000.0, n, step_us / 1000.0,
                    steps >= 1 ? step_us / 1000.0 / steps : 0.0);
        }
    }

    const int64_t share = std::max(n_ok, 1);
    for (size_t j = 0; j < u.size(); ++j) {
        Result r;
        if (u[j].ok) {
            r.result_valid = true;
            finalize_granite_result(m, params, decode_text(m, tokens[j]), duration_ms(m, counts[j]), r);
            r.status = j < reasons.size() ? llm::batched_stop_status(reasons[j]) : VELORA_OK;
            if (r.status != VELORA_OK) s.truncated = true;
            r.frontend_us = times.mel_us / share;
            r.encode_us = times.encode_us / share;
            r.decode_us = step_us / share;
        } else {
            r.status = u[j].status;
        }
        s.result_sets.push_back(std::move(r));
    }
    return VELORA_OK;
}

} // namespace granite
} // namespace velora
