// The medasr run hook: log-mel frames, one encoder graph, greedy CTC and the token result.
#include <algorithm>

#include "arch/medasr/medasr_model.h"
#include "arch/medasr/medasr_run.h"
#include "arch/medasr/medasr_session.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace medasr {
namespace {

// Mel-major (bands x frames) into frame-major rows of `mels` values.
void to_frame_major(const std::vector<float> &band_major, int mels, int frames, float *out) {
    // With 2 bands and 3 frames, band 1 of frame 0 moves from index 1 * 3 + 0 = 3 to index 0 * 2 +
    // 1 = 1.
    for (int t = 0; t < frames; ++t)
        for (int b = 0; b < mels; ++b)
            out[static_cast<size_t>(t) * mels + b] = band_major[static_cast<size_t>(b) * frames + t];
}

// Reads tensors of the computed graph, so it must run after the graph has been computed and before
// its context is released. With dumping off it returns at once and enc_out is not touched.
void dump_taps(MedAsrSession &s, const EncoderBuild &b, int t_enc, int hidden) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.subsampling.out", b.subsampling_out, "encoder.subsampling");
    for (int i = 0; i < 4; ++i)
        if (b.block0_sums[i] != nullptr) debug::dump_tensor(k_block0_sum_names[i], b.block0_sums[i], "encoder.block.0");
    for (size_t i = 0; i < b.block_outs.size(); ++i)
        debug::dump_tensor(b.block_outs[i]->name, b.block_outs[i], "encoder.block");
    debug::dump_tensor("enc.out_norm.out", b.out_norm, "encoder.out_norm");
    debug::dump_tensor("enc.ctc_logits", b.logits, "encoder.ctc_logits");
    graph_exec::read_f32(b.out_norm, 0, static_cast<int64_t>(t_enc) * hidden, s.enc_out);
    const int64_t shape[2] = {t_enc, hidden};
    debug::dump_host_f32("dec.enc_out", s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()), shape, 2,
                         "decoder.enc_out");
}

} // namespace

// Searches upward from one mel frame until encoder_frames yields at least one, so it follows
// whatever subsampling the hyperparameters describe. The bound of 1 << 20 ends the loop if no
// count ever does.
int encoder_min_samples(const MedAsrModel &m) {
    const MedAsrHParams &hp = m.hparams;
    int frames = 1;
    while (encoder_frames(hp, frames) < 1 && frames < (1 << 20))
        ++frames;
    // The first frame needs a whole window and each further one only a hop. With a window of 400,
    // a hop of 160 and 13 frames, that is 400 + 12 * 160 = 2320 samples, or 145 ms at 16 kHz.
    return hp.fe.win_length + (frames - 1) * hp.fe.hop_length;
}

velora_status compute_mel(const MedAsrModel &m, const float *pcm, int samples, int n_threads, std::vector<float> &out,
                          int &frames) {
    // A clip of at least one analysis window but too short for the two subsampling convolutions is
    // padded with silence to the fewest samples they take (145 ms at the published geometry).
    std::vector<float> padded;
    const int least = encoder_min_samples(m);
    // A clip below one window is left unpadded, so that the front end still reports it as too
    // short instead of receiving mostly silence.
    if (samples >= m.hparams.fe.win_length && samples < least) {
        padded.assign(static_cast<size_t>(least), 0.0f);
        std::copy(pcm, pcm + samples, padded.begin());
        // From here pcm points into `padded`, which is declared at function scope because it must
        // outlive the compute call below.
        pcm = padded.data();
        samples = least;
    }
    std::vector<float> band_major;
    int32_t mels = 0, n_frames = 0;
    const int32_t rc = m.mel->compute(pcm, static_cast<size_t>(samples), band_major, mels, n_frames, n_threads);
    // The front end returns its own code, and run_status turns it into a library status. `frames`
    // and `out` keep their former values on this path.
    if (rc != 0) return m.mel->run_status(rc, static_cast<size_t>(samples));
    frames = n_frames;
    out.resize(static_cast<size_t>(mels) * static_cast<size_t>(n_frames));
    to_frame_major(band_major, mels, n_frames, out.data());
    return VELORA_OK;
}

// Takes one clip through compute_mel, prepare_encoder, the scheduler and populate_result. The
// intermediate buffers belong to the session, so two runs on one session must not overlap.
velora_status run(velora_session *base, const float *pcm, int samples, const velora_run_params *params) {
    (void)params;
    if (base == nullptr || pcm == nullptr || samples < 1 || base->model == nullptr || base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    MedAsrSession &s = static_cast<MedAsrSession &>(*base);
    const MedAsrModel &m = static_cast<const MedAsrModel &>(*s.model);
    if (m.plan.backends.empty() || !m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    // The only abort check in this function: it comes before the front end, the first costly step.
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    const MedAsrHParams &hp = m.hparams;
    const int64_t t_fe = now_us();
    int T = 0;
    velora_status st = compute_mel(m, pcm, samples, s.n_threads, s.mel, T);
    if (st != VELORA_OK) return st;
    s.frontend_us = us_since(t_fe);
    if (T < 1) return VELORA_ERR_GGUF_LOAD;
    // Fewer frames than the two subsampling convolutions take: nothing to encode.
    const int t_enc = encoder_frames(hp, T);
    if (t_enc < 1) return VELORA_ERR_AUDIO_TOO_SHORT;
    warn_beyond_rope_range(m, t_enc, -1);

    EncoderBuild b;
    // The batch size is 1 and `padded` is false: a lone clip fills its graph exactly, so no masks
    // are needed.
    if ((st = prepare_encoder(s, m, T, 1, false, "medasr run", b)) != VELORA_OK) return st;
    debug::dump_tensor("mel.in", b.mel_in, "encoder.mel");
    const int64_t t0 = now_us();
    if (compute_sched_graph(s.sched, b.graph, s.n_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "medasr: graph_compute failed");
        return VELORA_ERR_BACKEND;
    }
    s.encode_us = us_since(t0);
    dump_taps(s, b, t_enc, hp.hidden);
    // The tensor lives in the compute context, so this handle is good only until the scratch is
    // released, when on_scratch_released clears it.
    s.logits_out = b.logits_raw;
    // In ggml ne[0] is the row length, here the classes, and ne[1] the number of rows. The check
    // precedes the read because the read's size is computed from vocab_size.
    if (b.logits_raw->ne[0] != hp.vocab_size || b.logits_raw->ne[1] < 1) {
        log_msg(VELORA_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                static_cast<int>(b.logits_raw->ne[0]), static_cast<int>(b.logits_raw->ne[1]));
        return VELORA_ERR_GGUF_LOAD;
    }
    const int frames = static_cast<int>(b.logits_raw->ne[1]);
    graph_exec::read_f32(b.logits_raw, 0, static_cast<int64_t>(frames) * hp.vocab_size, s.logits);
    populate_result(s, m, s.logits.data(), frames, samples);
    return VELORA_OK;
}

} // namespace medasr
} // namespace velora
