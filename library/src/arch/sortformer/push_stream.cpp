// The push stream of a sortformer session: PCM in pieces, mel frames computed once their centred
// window is fully received, the core advanced with an open end, rows handed out as they become final.
#include <algorithm>

#include "arch/sortformer/sortformer_model.h"
#include "arch/sortformer/sortformer_session.h"
#include "common/diar/stream_mel.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace sortformer {
namespace {

// Every entry point below goes through this check, so the downcast is reached only for a session
// whose model belongs to this family.
SortformerSession *session_of(velora_diarize_session *s) {
    if (s == nullptr || s->model == nullptr || s->model->arch != &arch) return nullptr;
    return static_cast<SortformerSession *>(s);
}

// Appends the mel frames that are complete (all when `final`) to the stream's frame-major mel.
velora_status stream_mel(SortformerSession &s, const SortformerModel &m, bool final) {
    SortformerPushStream &ps = s.push;
    const int64_t hop = m.hparams.frontend.hop_length, total = ps.samples_received;
    const int32_t n_mels = m.hparams.frontend.num_mels;
    const diar::StreamMel sm{ps.pcm, ps.pcm_first_sample, total, ps.mel, ps.mel_frames, ps.mel_scratch};
    if (velora_status st = diar::append_complete_mel_frames(*m.mel, sm, hop, m.hparams.frontend.n_fft, final, 0, false))
        return st;
    if (!final) {
        // Samples before the first one that the next frame needs are dropped, which bounds the
        // buffer on long streams. pcm_first_sample moves along with the erase, so that it stays
        // the absolute index of pcm[0]: going from 1000 to 1600 removes 600 samples.
        const int64_t keep = diar::first_sample_needed(ps.mel_frames, hop);
        if (keep > ps.pcm_first_sample) {
            ps.pcm.erase(ps.pcm.begin(), ps.pcm.begin() + (keep - ps.pcm_first_sample));
            ps.pcm_first_sample = keep;
        }
    } else if (total % hop != 0) {
        // A partial last hop gets one frame of zeros, which brings the count to the rounded-up
        // number that the flush expects: 1700 samples at a hop of 160 are 10 whole hops and one
        // such frame, 11 in all.
        ps.mel.insert(ps.mel.end(), static_cast<size_t>(n_mels), 0.0f);
        ps.mel_frames += 1;
    }
    return VELORA_OK;
}

// Runs the core over the mel held so far, then drops the frames it no longer needs. A feed passes
// -1 as the end, for a stream still open; a flush passes the total frame count.
velora_status stream_advance(SortformerSession &s, const SortformerModel &m, int64_t end) {
    if (!ensure_diarize_scheduler(s, m)) return VELORA_ERR_BACKEND;
    SortformerPushStream &ps = s.push;
    // Frame numbers in the view are absolute, counted from the start of the stream, while data
    // points at the oldest frame still held. The pointer refers into ps.mel, so that vector must
    // not change until the advance returns.
    DiarMelView view;
    view.data = ps.mel.data();
    view.n_mels = m.hparams.frontend.num_mels;
    view.first_frame = ps.mel_first_frame;
    view.end_frame = ps.mel_frames;
    view.frame_major = true;
    const velora_status st =
        diar_stream_advance(s.scratch, m.hparams, m.encoder, m.encoder_weights, m.weights, m.backend_name.c_str(),
                            s.sched, s.n_threads, ps.params, view, end, &s);
    if (st != VELORA_OK) return st;
    const int64_t pos = s.scratch.mel_pos, sub = m.hparams.subsampling_factor;
    // k is the oldest frame to keep as left context, never below zero. In the second case, with
    // pos 1000, sub 8 and lc 10, it is 1000 - 80 = 920; with pos 40 it is 0.
    int64_t k = ps.params.first_chunk_mel_frames > 0 ? std::max<int64_t>(pos - ps.params.mel_cache_frames, 0)
                                                     : pos - std::min<int64_t>(sub * ps.params.lc, pos);
    // The position may not lead past the stored frames, or the erase below would run beyond the
    // end of the vector.
    k = std::min(k, ps.mel_frames);
    if (ps.mel_first_frame < k) {
        ps.mel.erase(ps.mel.begin(), ps.mel.begin() + (k - ps.mel_first_frame) * view.n_mels);
        ps.mel_first_frame = k;
    }
    return VELORA_OK;
}

// Hands out `rows` rows of pending output and empties it.
void hand_out(SortformerSession &s, const SortformerModel &m, int64_t rows, DiarizeProbs &out) {
    // The rows must not exceed what is pending; a negative count is treated as zero. Rows beyond
    // the count are discarded by the clear, which is how a flush trims the tail.
    const int32_t S = m.hparams.max_speakers;
    std::vector<float> &pending = s.scratch.state.pending_preds;
    rows = std::max<int64_t>(rows, 0);
    out.probs.assign(pending.begin(), pending.begin() + rows * S);
    out.n_frames = static_cast<int32_t>(rows);
    out.n_speakers = S;
    out.frame_ms = m.hparams.frame_ms();
    pending.clear();
    if (debug::enabled()) s.push.debug_probs.insert(s.push.debug_probs.end(), out.probs.begin(), out.probs.end());
}

} // namespace

velora_status diarize_stream_begin(velora_diarize_session *base, const velora_diarize_params *params) {
    SortformerSession *s = session_of(base);
    if (s == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const auto &m = static_cast<const SortformerModel &>(*s->model);
    debug::init();
    if (!m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    // The extension is cast without looking at its kind here, so it must already be known to be a
    // sortformer record. Without one, the model's own preset applies.
    const uint32_t preset = params != nullptr && params->ext != nullptr
                                ? static_cast<const velora_sortformer_diarize_ext *>(params->ext)->preset
                                : static_cast<uint32_t>(VELORA_SORTFORMER_PRESET_MODEL);
    s->push.clear();
    s->push.params = resolve_stream_params(m.hparams, preset);
    const SortformerStreamParams &p = s->push.params;
    if (p.chunk_len <= 0 || p.lc < 0 || p.rc < 0) return VELORA_ERR_INVALID_ARGUMENT;
    s->scratch.reset(m.encoder.d_model);
    // This is set last, after the parameters are accepted and the memories sized, since a feed
    // relies on both.
    s->push.begun = true;
    return VELORA_OK;
}

velora_status diarize_stream_feed(velora_diarize_session *base, const float *pcm, int n, DiarizeProbs &out) {
    SortformerSession *s = session_of(base);
    if (s == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const auto &m = static_cast<const SortformerModel &>(*s->model);
    if (s->abort_requested()) return VELORA_ERR_ABORTED;
    // After a reset (or before any begin) the memories are unsized; only a begin makes them.
    if (!s->push.begun) {
        log_msg(VELORA_LOG_ERROR, "sortformer: stream feed without a begun stream");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (n > 0 && pcm == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // A call with no samples is allowed: it adds nothing but still advances the stream and hands
    // out pending rows.
    if (n > 0) {
        s->push.pcm.insert(s->push.pcm.end(), pcm, pcm + n);
        s->push.samples_received += n;
    }
    const int64_t t0 = now_us();
    velora_status st = stream_mel(*s, m, false);
    if (st != VELORA_OK) return st;
    s->frontend_us = us_since(t0);
    const int64_t t1 = now_us();
    if ((st = stream_advance(*s, m, -1)) != VELORA_OK) return st;
    s->encode_us = us_since(t1);
    const int32_t S = m.hparams.max_speakers;
    // All complete pending rows are handed out; the test on S avoids a division by zero.
    hand_out(*s, m, S > 0 ? static_cast<int64_t>(s->scratch.state.pending_preds.size()) / S : 0, out);
    return VELORA_OK;
}

velora_status diarize_stream_flush(velora_diarize_session *base, DiarizeProbs &out) {
    SortformerSession *s = session_of(base);
    if (s == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const auto &m = static_cast<const SortformerModel &>(*s->model);
    if (s->abort_requested()) return VELORA_ERR_ABORTED;
    const int64_t hop = m.hparams.frontend.hop_length, sub = m.hparams.subsampling_factor;
    // The frame total is rounded up: 1700 samples at a hop of 160 give 1859 / 160 = 11.
    const int64_t t = (s->push.samples_received + hop - 1) / hop;
    int64_t v = 0;
    // With fewer than two frames nothing more is computed, and v stays 0.
    if (t >= 2) {
        const int64_t t0 = now_us();
        velora_status st = stream_mel(*s, m, true);
        if (st != VELORA_OK) return st;
        // The core is about to be told that t is the end, so the mel must hold exactly that many
        // frames.
        if (s->push.mel_frames != t) return VELORA_ERR_INVALID_ARGUMENT;
        s->frontend_us = us_since(t0);
        const int64_t t1 = now_us();
        if ((st = stream_advance(*s, m, t)) != VELORA_OK) return st;
        s->encode_us = us_since(t1);
        // This is the number of output rows that the real input covers, rounded up: 11 mel frames
        // at a factor of 8 give 2.
        v = (t + sub - 1) / sub;
    }
    const int32_t S = m.hparams.max_speakers;
    const SortformerStreamState &state = s->scratch.state;
    const int64_t pending = S > 0 ? static_cast<int64_t>(state.pending_preds.size()) / S : 0;
    const int64_t emitted = state.emitted_frames;
    // Rows emitted past v are cut from the end of the pending ones. With 5 pending, 20 emitted and
    // v = 18, 5 + 18 - 20 = 3 rows go out and 2 are dropped; when v is at least 20, all 5 go out.
    hand_out(*s, m, std::min(pending + std::min(v, emitted) - emitted, pending), out);
    if (debug::enabled()) {
        // debug_probs has gathered the rows of every hand-out since the stream began, so the dump
        // covers the stream and not just this call.
        const int64_t shape[2] = {static_cast<int64_t>(s->push.debug_probs.size()) / std::max(S, 1), S};
        debug::dump_host_f32("diar.probs", s->push.debug_probs.data(), static_cast<int64_t>(s->push.debug_probs.size()),
                             shape, 2, "diarize");
    }
    return VELORA_OK;
}

void diarize_stream_reset(velora_diarize_session *base) {
    SortformerSession *s = session_of(base);
    if (s == nullptr) return;
    s->push.clear();
    // A width of 0 leaves the memories unsized, so another begin is needed before the next feed.
    s->scratch.reset(0);
}

} // namespace sortformer
} // namespace velora
