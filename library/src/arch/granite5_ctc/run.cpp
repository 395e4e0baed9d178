// The granite5_ctc run hook: stacked log-mel input, one encoder graph, greedy CTC.
#include "arch/granite5_ctc/run.h"

#include "arch/granite5_ctc/encode.h"
#include "arch/granite5_ctc/encoder_input.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace granite5_ctc {

// The tests run from left to right, so the null checks protect the arch comparison, and the cast
// below happens only for a model of this family. run relies on this before it dereferences m.mel.
bool runnable(const velora_session *s) {
    if (s == nullptr || s->model == nullptr || s->model->arch != &arch) return false;
    const Granite5CtcModel &m = static_cast<const Granite5CtcModel &>(*s->model);
    return !m.plan.backends.empty() && m.mel.has_value();
}

velora_status run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    (void)params;
    if (base == nullptr || pcm == nullptr || n_samples <= 0 || !runnable(base)) return VELORA_ERR_INVALID_ARGUMENT;
    Granite5CtcSession &s = static_cast<Granite5CtcSession &>(*base);
    const Granite5CtcModel &m = static_cast<const Granite5CtcModel &>(*s.model);
    const Granite5CtcHParams &hp = m.hparams;
    // Checked before the front end, so a run that is already aborted does no audio work.
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    const int64_t t_fe = now_us();
    int32_t t_enc = 0;
    const velora_status fe = compute_encoder_input(*m.mel, hp, pcm, n_samples, s.n_threads, s.input, t_enc);
    if (fe != VELORA_OK) {
        // A rate below 2 is replaced by 1, so the division for the message never meets zero. At
        // 16000 Hz, 24000 samples are reported as 1.50 s.
        const double rate = hp.frontend.sample_rate < 2 ? 1.0 : static_cast<double>(hp.frontend.sample_rate);
        log_msg(VELORA_LOG_ERROR,
                "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an "
                "encoder frame.",
                n_samples, n_samples / rate);
        return fe;
    }
    s.frontend_us = us_since(t_fe);
    // A clip whose rows a subsampling block would halve to nothing is too short, like one under a hop.
    if (frames_after_subsampling(hp, t_enc) < 1) {
        log_msg(VELORA_LOG_ERROR,
                "granite5_ctc run: %d samples give %d encoder frames, too few for the %zu subsampling blocks.",
                n_samples, t_enc, hp.subsample_layers.size());
        return VELORA_ERR_AUDIO_TOO_SHORT;
    }
    // The empty list stands where the batched run passes the row count of each item; a single clip
    // has no padding to mark.
    EncoderBuild b;
    if (velora_status st = run_encoder(s, m, t_enc, {}, b)) return st;
    // Reads the whole tensor, as it belongs to one clip. The decoder gets b.T_out frames, not
    // t_enc, because the subsampling blocks shorten the sequence.
    graph_exec::read_f32(b.logits, 0, ggml_nelements(b.logits), s.logits);
    decode_and_populate(s, m, s.logits.data(), b.T_out, hp.output_dim, duration_ms(hp, n_samples), -1);
    return VELORA_OK;
}

} // namespace granite5_ctc
} // namespace velora
