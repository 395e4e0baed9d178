// The sensevoice run hook: features, the encoder pass with its prefix rows and the CTC decode.
#include "arch/sensevoice/sensevoice_model.h"
#include "arch/sensevoice/sensevoice_session.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace sensevoice {

// Only warns; the audio is still processed. A negative index marks a single run, any other value
// names the utterance of a batch. Exactly 30000 ms passes silently, while 45000 ms is reported as
// 45.0 s against the 30 s window.
void warn_long_audio(int64_t ms, int index) {
    if (ms <= k_max_audio_ms) return;
    const double seconds = static_cast<double>(ms) / 1000.0;
    const int window = static_cast<int>(k_max_audio_ms / 1000);
    if (index < 0)
        log_msg(VELORA_LOG_WARNING,
                "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
                "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). "
                "See velora_capabilities.max_audio_ms.",
                seconds, window, window);
    else
        log_msg(VELORA_LOG_WARNING,
                "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained on; "
                "accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. "
                "with VAD). See velora_capabilities.max_audio_ms.",
                index, seconds, window, window);
}

// Decodes one clip; run_batch also calls it for each item when it cannot use a shared pass.
velora_status run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples <= 0 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<SenseVoiceSession &>(*base);
    const auto &m = static_cast<const SenseVoiceModel &>(*s.model);
    // The front end is built by load_weights, so a model with only its header loaded is turned
    // away here.
    if (m.plan.backends.empty() || !m.frontend) return VELORA_ERR_INVALID_ARGUMENT;
    // Comes before clear_result, so a run aborted at this point leaves the previous result in
    // place.
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    s.clear_result();
    // Reset together so that an early return does not leave timings of an earlier run.
    s.frontend_us = s.encode_us = s.decode_us = 0;
    warn_long_audio(duration_ms(m.hparams, n_samples), -1);

    const int64_t t0 = now_us();
    const int T = m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.features, s.n_threads);
    s.frontend_us = us_since(t0);
    if (T < 1) {
        log_msg(VELORA_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)",
                n_samples);
        // The library's one status for a clip too short for the model (velora_run's contract).
        return VELORA_ERR_AUDIO_TOO_SHORT;
    }
    if (velora_status st = encode_features(s, m, T, 1, nullptr, params, "sensevoice run")) return st;
    // The prefix rows are decoded along with the audio, since the model emits its control tags
    // there and the first token is tried as the language tag. For T = 96 that makes 100 rows.
    decode_and_populate(&s, &m, params, s.log_probs.data(), T + k_prefix_rows, m.hparams.vocab_size,
                        params != nullptr ? params->language : nullptr, n_samples);
    return VELORA_OK;
}

} // namespace sensevoice
} // namespace velora
