// The funasr_nano run hook: features, encoder and adaptor, the chat prompt with hotwords and the
// audio rows, the context checks, prefill, greedy decoding and the result.
#include <algorithm>
#include <vector>

#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run_parts.h"
#include "common/llm/greedy.h"
#include "common/llm/single_run.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace funasr_nano {
namespace {

constexpr const char *k_run = "funasr_nano run";

// t_prompt already counts the audio, so the message subtracts n_audio to show the text part alone.
velora_status too_long(int32_t n_audio, int32_t t_prompt, int32_t n_ctx) {
    log_msg(VELORA_LOG_ERROR,
            "funasr_nano run: input too long — %d audio + %d prompt tokens leave no room for output within the "
            "%d-token context (need %d). Shorten the audio (see velora_capabilities.max_audio_ms) or split it into "
            "segments.",
            n_audio, t_prompt - n_audio, n_ctx, t_prompt + k_min_budget);
    return VELORA_ERR_AUDIO_TOO_LONG;
}

// The features of the clip into s.features (the front-end time); 21 for a clip too short for one frame.
velora_status compute_features(FunAsrNanoSession &s, const FunAsrNanoModel &m, const float *pcm, int n_samples,
                               int &T) {
    const int64_t t0 = now_us();
    T = m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.features, s.n_threads);
    s.frontend_us = us_since(t0);
    if (T <= 0) {
        log_msg(VELORA_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        // The library's one status for a clip too short for the model (velora_run's contract).
        return VELORA_ERR_AUDIO_TOO_SHORT;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {T, m.hparams.enc.d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), static_cast<int64_t>(s.features.size()),
                             shape, 2, "frontend.lfr.cmvn");
    }
    return VELORA_OK;
}

// The prefill of the prompt with the audio rows spliced in, then greedy decoding into `tokens`.
velora_status decode(FunAsrNanoSession &s, const FunAsrNanoModel &m, const std::vector<int32_t> &prompt,
                     int audio_offset, int n_audio, int32_t max_new, std::vector<int32_t> &tokens, llm::Stop &stop) {
    const llm::DecoderView view = decoder_view(m.weights, m.hparams);
    // The rows left in s.audio_embd by encode_and_adapt stand in for the n_audio placeholders from
    // audio_offset on, so count and offset must be those the prompt was built with.
    const llm::SplicedPrompt sp{prompt.data(), static_cast<int32_t>(prompt.size()), s.audio_embd.data(), audio_offset,
                                n_audio};
    llm::PrefillOpts po;
    po.flash = s.dec_flash;
    // Picking the first token needs the last position alone; the restriction is lifted while
    // dumping.
    po.last_only = !debug::enabled();
    po.graph_caller = "funasr_nano decoder";
    llm::PrefillOutcome pre;
    if (velora_status st = llm::run_prefill(s, view, s.kv, sp, po, k_run, k_ctx_prefill, pre)) return st;
    // Prefill already produces the first token of the reply, so the list starts with it and the
    // greedy loop goes on from there.
    tokens.assign(1, pre.first_token);
    // The window is computed from the same prompt length plus max_new as the cache in run; the sum
    // is widened to 64 bits before it is bounded by the cache size.
    llm::GreedyConfig gc = llm::fixed_window_greedy(m.hparams.eos_id, max_new,
                                                    llm::kv_length_for(int64_t{sp.n_tokens} + max_new, s.kv.n_ctx),
                                                    m.plan.primary, s.dec_flash);
    gc.step_caller = "funasr_nano step";
    gc.run_caller = k_run;
    gc.ctx_bytes = k_ctx_step;
    return llm::run_greedy(s, view, s.kv, gc, tokens, stop);
}

} // namespace

velora_status run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples <= 0 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<FunAsrNanoSession &>(*base);
    const auto &m = static_cast<const FunAsrNanoModel &>(*s.model);
    // frontend is an optional that load_weights fills, and compute_features dereferences it
    // without a check.
    if (m.plan.backends.empty() || !m.frontend) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    // Cleared before the first step of the run that can fail, so a failed run does not show an
    // earlier transcript.
    s.clear_result();
    const FunAsrNanoHParams &hp = m.hparams;

    int T = 0;
    if (velora_status st = compute_features(s, m, pcm, n_samples, T)) return st;
    if (velora_status st = encode_and_adapt(s, m, T, false, s.encode_us)) return st;
    const int n_audio = compute_fake_token_len(T, hp.adaptor.use_low_frame_rate);
    const bool use_itn = resolve_use_itn(m, params);
    const char *language = params != nullptr ? params->language : nullptr;
    const int32_t C = run_context(s, m);

    prompting::FittedPrompt hotwords;
    // Hotwords get what the audio and the reserve leave: a context of 4096 with 100 audio tokens
    // gives 4096 - 100 - 304 = 3692. The figure can be negative for long audio; the length check
    // on the finished prompt still follows.
    if (velora_status st = fit_hotwords(m.vocab, params, C - n_audio - k_hotword_reserve, k_run, hotwords)) return st;
    std::vector<int32_t> prompt;
    int audio_offset = 0;
    if (velora_status st = build_funasr_nano_prompt(m.vocab, m.chat, hotwords.terms_text, language, use_itn, n_audio,
                                                    prompt, audio_offset))
        return st;
    const int32_t t_prompt = static_cast<int32_t>(prompt.size());
    // The finished prompt must leave at least k_min_budget positions: in a context of 4096 a
    // prompt of 3840 passes and one of 3841 is refused. The room given to generation_budget
    // therefore never cuts its floor of 256.
    if (int64_t{C} < int64_t{t_prompt} + k_min_budget) return too_long(n_audio, t_prompt, C);
    const int32_t max_new = generation_budget(m.lm_context.ms_per_audio_token, n_audio, C - t_prompt);
    const llm::KvShape shape{hp.dec.head_dim, hp.dec.n_kv_heads, hp.dec.n_layers};
    // The cache is prepared only now because its length depends on the prompt and the reply
    // budget; decode reads the resulting s.kv.n_ctx.
    if (velora_status st =
            s.prepare_cache(m.plan.primary, llm::kv_length_for(int64_t{t_prompt} + max_new, C), shape, k_run))
        return st;

    const int64_t t0 = now_us();
    std::vector<int32_t> tokens;
    llm::Stop stop = llm::Stop::end_token;
    const velora_status st = decode(s, m, prompt, audio_offset, n_audio, max_new, tokens, stop);
    // A failed decode is not returned directly: finish_single_run gets its status with the stop
    // reason and start time, and the shaping of the result as a callback.
    return llm::finish_single_run(s, st, stop, t0, [&] { shape_result(m, tokens, n_samples, s.result); });
}

} // namespace funasr_nano
} // namespace velora
