// The funasr_nano batch hook: with decoder flash, more than one utterance and no dumping, the
// utterances share one batched cache, one batched prefill and one batched step loop; otherwise each
// goes through the single run.
#include <algorithm>
#include <vector>

#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run_parts.h"
#include "batch.h"
#include "common/llm/batch_entry.h"
#include "common/llm/batch_run.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace funasr_nano {
namespace {

constexpr const char *k_batch = "funasr_nano run_batch";

// Holds what must outlast the encoder loop, since the session's feature and embedding buffers are
// reused for each utterance.
struct Utterance {
    // Only a too-long refusal replaces this value; an utterance without frames, or with a failed
    // encoder or prompt, keeps it. Success is not written here either, so read it together with
    // the queued prompts.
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
                      llm::BatchPrompts &prompts, int64_t &encode_us, Prepared &how) {
    const int32_t llm_dim = m.hparams.adaptor.llm_dim;
    how = Prepared::batched;
    for (size_t j = 0; j < u.size(); ++j) {
        Utterance &x = u[j];
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        if (x.T == 0) continue;
        // encode_and_adapt works on s.features, so the utterance's buffer is swapped in without a
        // copy and swapped back before the status is looked at.
        s.features.swap(x.features);
        int64_t enc_us = 0;
        const int64_t t0 = now_us();
        const velora_status st = encode_and_adapt(s, m, x.T, true, enc_us);
        s.features.swap(x.features);
        encode_us += us_since(t0);
        // A failed encoder or adaptor skips the utterance, which keeps status 1.
        if (st != VELORA_OK) continue;
        x.n_audio = compute_fake_token_len(x.T, m.hparams.adaptor.use_low_frame_rate);
        // Copied out because the next utterance overwrites s.audio_embd. With the low frame rate,
        // 100 LFR frames keep (100 - 1) / 8 + 1 = 13 rows of llm_dim floats.
        x.embd.assign(s.audio_embd.begin(), s.audio_embd.begin() + static_cast<std::ptrdiff_t>(x.n_audio) * llm_dim);
        // The hotwords were fitted once with no audio counted, so each clip is checked: with a
        // context of 2048 and 1500 audio tokens, 244 positions remain, and 300 hotword ids send
        // the whole batch to the single run, which fits them per clip. The clamp to 0 keeps an
        // overlong clip from doing so when there are no hotwords; the length check below handles
        // it.
        if (std::max(C - k_hotword_reserve - x.n_audio, 0) < static_cast<int32_t>(hotwords.term_ids.size())) {
            how = Prepared::serial;
            return VELORA_OK;
        }
        if (build_funasr_nano_prompt(m.vocab, m.chat, hotwords.terms_text, language, use_itn, x.n_audio, x.prompt,
                                     x.audio_offset) != VELORA_OK)
            continue;
        const int32_t len = static_cast<int32_t>(x.prompt.size());
        if (int64_t{C} < int64_t{len} + k_min_budget) {
            x.status = llm::refuse_utterance_too_long(k_batch, j, x.n_audio, len - x.n_audio, C, len + k_min_budget);
            continue;
        }
        // The entry is given pointers into x.prompt and x.embd, so u must not be resized before
        // decoding ends; j keeps the link to the input position.
        prompts.add(j, {x.prompt.data(), len, x.embd.data(), x.audio_offset, x.n_audio});
    }
    return VELORA_OK;
}

} // namespace

velora_status run_batch_serial(FunAsrNanoSession *s, const float *const *pcm, const int *n_samples, int n,
                               const velora_run_params *params) {
    return velora::run_batch_serial(s, pcm, n_samples, n,
                                    [&](const float *item, int count) { return run(s, item, count, params); });
}

velora_status run_batch(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params) {
    const auto e = llm::enter_batch<FunAsrNanoSession, FunAsrNanoModel>(
        base, pcm, n_samples, n, [](const FunAsrNanoModel &x) { return x.frontend.has_value(); });
    if (e.session == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = *e.session;
    const auto &m = *e.model;
    if (e.serial) return run_batch_serial(&s, pcm, n_samples, n, params);

    const int32_t C = run_context(s, m);
    const char *language = params != nullptr ? params->language : nullptr;
    const bool use_itn = resolve_use_itn(m, params);
    prompting::FittedPrompt hotwords;
    // On failure the single runs repeat the fit, so the error surfaces for each utterance on its
    // own.
    if (fit_hotwords(m.vocab, params, C - k_hotword_reserve, k_batch, hotwords) != VELORA_OK)
        return run_batch_serial(&s, pcm, n_samples, n, params);

    // Sized before the parallel front ends: each call writes only its own slot, and the vector
    // does not grow.
    std::vector<Utterance> u(static_cast<size_t>(n));
    llm::BatchTimes times;
    times.frontend_us = llm::front_ends_in_parallel(s, pcm, n_samples, n, [&](int i) {
        Utterance &x = u[static_cast<size_t>(i)];
        const int T = m.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), x.features);
        if (T > 0) x.T = T;
    });
    llm::BatchPrompts prompts(u.size());
    Prepared how = Prepared::batched;
    if (velora_status st = prepare(s, m, u, hotwords, language, use_itn, C, prompts, times.encode_us, how)) return st;
    if (how == Prepared::serial) return run_batch_serial(&s, pcm, n_samples, n, params);

    const FunAsrNanoHParams &hp = m.hparams;
    llm::BatchedDecode d;
    // With no prompt left to decode, d stays as constructed and the results below rest on the
    // statuses alone.
    if (prompts.any()) {
        llm::BatchRun run;
        run.family = k_family;
        run.context = C;
        // One budget serves the whole batch: the longest audio sets the estimate and the longest
        // prompt sets the room. Each queued prompt left at least 256 positions, so the room is
        // never below that.
        run.budget =
            generation_budget(m.lm_context.ms_per_audio_token, prompts.longest_audio, C - prompts.longest_prompt);
        run.eos = hp.eos_id;
        run.backend = m.plan.primary;
        run.shape = {hp.dec.head_dim, hp.dec.n_kv_heads, hp.dec.n_layers};
        run.prefill_ctx_bytes = k_ctx_batched_prefill;
        run.step_ctx_bytes = k_ctx_batched_step;
        if (velora_status st = llm::decode_batch(s, decoder_view(m.weights, hp), prompts, run, d)) return st;
        times.decode_us = d.stats.elapsed_us;
    }
    llm::push_batch_results(
        s, prompts, d, times, [&](size_t i) { return u[i].status; },
        [&](size_t i, const std::vector<int32_t> &tokens, velora_session::ResultSet &r) {
            shape_result(m, tokens, n_samples[i], r);
        });
    return VELORA_OK;
}

} // namespace funasr_nano
} // namespace velora
