// The stream operations: PCM in pieces, mel frames computed once their analysis window is complete,
// the chunk loop advanced with an open end, rows handed out as chunks finish.
#include <algorithm>

#include "arch/nemotron3_diar/nemotron3_model.h"
#include "arch/nemotron3_diar/nemotron3_session.h"
#include "arch/nemotron3_diar/rows.h"
#include "common/diar/stream_mel.h"
#include "debug_dump.h"
#include "phase_timer.h"
#include "records.h"

namespace velora {
namespace nemotron3_diar {
namespace {

// Returns null for a null session, a session without a model, or a model of another architecture.
// The cast is valid only after that last test, so the stream operations below go through here
// before touching any state.
Nemotron3DiarSession *session_of(velora_diarize_session *s) {
    if (s == nullptr || s->model == nullptr || s->model->arch != &arch) return nullptr;
    return static_cast<Nemotron3DiarSession *>(s);
}

// Swapping with an empty vector releases the memory too, which clear() would not. pcm_base and
// pcm_received go back to 0 together with the buffer because both count samples from the start of
// the stream.
void stream_clear(Nemotron3DiarSession &s) {
    s.utt.reset();
    std::vector<float>().swap(s.pcm_buf);
    s.pcm_base = 0;
    s.pcm_received = 0;
    std::vector<float>().swap(s.dump_rows);
}

// Appends the mel frames that became complete (every whole hop when `final`).
velora_status stream_mel(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, bool final) {
    const Nemotron3DiarHParams &hp = m.hparams;
    Utterance &u = s.utt;
    const int64_t hop = hp.hop_length;
    const diar::StreamMel sm{s.pcm_buf, s.pcm_base, s.pcm_received, u.mel_buf, u.mel_frames, s.stream_mel};
    if (velora_status st = diar::append_complete_mel_frames(*m.mel, sm, hop, hp.n_fft, final, s.n_threads, true))
        return st;
    // pcm_buf[0] is stream sample pcm_base, so dropping samples and moving pcm_base must go
    // together. With pcm_base 1000 and keep 1600, 600 samples leave the front and sample 1600
    // becomes index 0.
    const int64_t keep = diar::first_sample_needed(u.mel_frames, hop);
    if (s.pcm_base < keep) {
        s.pcm_buf.erase(s.pcm_buf.begin(), s.pcm_buf.begin() + (keep - s.pcm_base));
        s.pcm_base = keep;
    }
    return VELORA_OK;
}

// One step shared by feed and flush: new mel frames first, then the chunks they allow, then the
// finished rows. Each phase adds its time before its status is tested, so a failed phase is still
// counted, and no rows are handed out after a failure.
velora_status stream_step(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, bool final, DiarizeProbs &out) {
    if (!m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t t0 = now_us();
    velora_status st = stream_mel(s, m, final);
    s.frontend_us += us_since(t0);
    if (st != VELORA_OK) return st;
    const int64_t t1 = now_us();
    // -1 leaves the end open while more audio may come; on the final step the frame count closes
    // it.
    st = advance_chunks(s, m, s.utt, final ? s.utt.mel_frames : -1);
    s.encode_us += us_since(t1);
    if (st != VELORA_OK) return st;
    hand_out_rows(s.utt, m.hparams, out);
    // out holds just this call's rows, so they are collected here for the single dump at flush.
    if (debug::enabled()) s.dump_rows.insert(s.dump_rows.end(), out.probs.begin(), out.probs.end());
    return VELORA_OK;
}

} // namespace

velora_status diarize_stream_begin(velora_diarize_session *base, const velora_diarize_params *params) {
    Nemotron3DiarSession *s = session_of(base);
    if (s == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const auto &m = static_cast<const Nemotron3DiarModel &>(*s->model);
    debug::init();
    // Must come before the parameters are stored, since it resets the utterance that holds them.
    stream_clear(*s);
    velora_nemotron3_diar_preset preset = VELORA_NEMOTRON3_DIAR_PRESET_MODEL;
    // Without params or an extension the preset stays at MODEL, which applies no table row.
    if (params != nullptr && params->ext != nullptr)
        preset = static_cast<velora_nemotron3_diar_preset>(
            static_cast<const velora_nemotron3_diar_diarize_ext *>(params->ext)->preset);
    s->utt.params = resolve_stream_params(m.hparams, preset);
    return check_stream_params(s->utt.params);
}

// A piece with n of 0 or less adds no samples but still runs a step, and pcm may then be null. The
// abort test comes before the append, so an aborted call leaves the buffer as it was; a failure in
// the step leaves the piece buffered.
velora_status diarize_stream_feed(velora_diarize_session *base, const float *pcm, int n, DiarizeProbs &out) {
    Nemotron3DiarSession *s = session_of(base);
    if (s == nullptr || (n > 0 && pcm == nullptr)) return VELORA_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return VELORA_ERR_ABORTED;
    if (n > 0) {
        s->pcm_buf.insert(s->pcm_buf.end(), pcm, pcm + n);
        s->pcm_received += n;
    }
    return stream_step(*s, static_cast<const Nemotron3DiarModel &>(*s->model), false, out);
}

velora_status diarize_stream_flush(velora_diarize_session *base, DiarizeProbs &out) {
    Nemotron3DiarSession *s = session_of(base);
    if (s == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (s->abort_requested()) return VELORA_ERR_ABORTED;
    const auto &m = static_cast<const Nemotron3DiarModel &>(*s->model);
    const velora_status st = stream_step(*s, m, true, out);
    if (st == VELORA_OK && debug::enabled()) {
        const int64_t S = m.hparams.max_speakers;
        // The divisor is kept at 1 or more to avoid dividing by zero. With 4 speakers, 1000 values
        // give the shape 250 by 4.
        const int64_t shape[2] = {static_cast<int64_t>(s->dump_rows.size()) / std::max<int64_t>(S, 1), S};
        debug::dump_host_f32("diar.probs", s->dump_rows.data(), static_cast<int64_t>(s->dump_rows.size()), shape, 2,
                             "diarize");
    }
    return st;
}

void diarize_stream_reset(velora_diarize_session *base) {
    if (Nemotron3DiarSession *s = session_of(base)) stream_clear(*s);
}

} // namespace nemotron3_diar
} // namespace velora
