// The diarization entries: session creation and release, runs and the speaker-segment accessors.
#include "arch.h"
#include "diarize_segments.h"
#include "entry.h"
#include "model.h"
#include "records.h"
#include "run_validate.h"
#include "session.h"

namespace velora {
namespace {

// Null when the session has no model, the model no arch or the arch no diarize table, so callers
// test one pointer for all three.
const DiarizeOps *ops_of(const velora_diarize_session *s) {
    if (s->model == nullptr || s->model->arch == nullptr) return nullptr;
    return s->model->arch->diarize_ops;
}

// Once out itself is known to be non-null, every failure leaves *out null: it is cleared before
// the other checks and set only when the session is complete.
velora_status diarize_session_init(velora_model *model, const velora_diarize_session_params *caller,
                                   velora_diarize_session **out) {
    if (out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // A missing role, arch or table means the model cannot diarize at all; a table whose
    // new_session slot is empty is reported further down as not implemented instead.
    if ((model->roles & VELORA_ROLE_DIARIZE) == 0 || model->arch == nullptr || model->arch->diarize_ops == nullptr)
        return VELORA_ERR_ROLE_UNSUPPORTED;
    if (velora_status st = reject_metadata_only(model, "velora_diarize_session_init")) return st;

    velora_diarize_session_params p = default_diarize_session_params();
    if (velora_status st = read_params(caller, k_min_diarize_session_params, p)) return st;
    if (p.n_threads < 0) return VELORA_ERR_INVALID_ARGUMENT;

    const DiarizeOps *ops = model->arch->diarize_ops;
    if (ops->new_session == nullptr) return VELORA_ERR_NOT_IMPLEMENTED;
    velora_diarize_session *s = ops->new_session();
    if (s == nullptr) {
        log_msg(VELORA_LOG_ERROR, "velora_diarize_session_init: arch '%s' created no session",
                arch_name_or_unknown(model));
        return VELORA_ERR_BACKEND;
    }
    // Only the pointer is stored, and each run reaches its operations through it, so the model
    // must outlive its use by the session.
    s->model = model;
    s->n_threads = p.n_threads;
    *out = s;
    return VELORA_OK;
}

velora_status diarize_run(velora_diarize_session *s, const float *pcm, int32_t n, const velora_diarize_params *caller) {
    if (s == nullptr || pcm == nullptr || n <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    // The steps from here to the scratch release only check, so a call refused among them leaves
    // the previous run's segments in place.
    if (!all_samples_finite(pcm, n)) return VELORA_ERR_INVALID_ARGUMENT;

    velora_diarize_params p = default_diarize_params();
    if (velora_status st = read_params(caller, k_min_diarize_params, p)) return st;
    const DiarizeOps *ops = ops_of(s);
    // The header's size is checked before its kind is used. The family's own validation runs only
    // with an extension, and ahead of the missing-run check, so a bad extension gets its own
    // status even where run is absent.
    if (p.ext != nullptr) {
        const velora_ext_header *head = ext_head(p.ext);
        if (head->struct_size < k_min_ext) return VELORA_ERR_STRUCT_SIZE;
        if (!velora_model_accepts_ext_kind(s->model, VELORA_EXT_SLOT_DIARIZE, head->kind))
            return VELORA_ERR_INVALID_ARGUMENT;
        if (ops != nullptr && ops->run_validate != nullptr)
            if (velora_status st = ops->run_validate(&p)) return st;
    }
    if (ops == nullptr || ops->run == nullptr) return VELORA_ERR_NOT_IMPLEMENTED;

    ScopedScratchRelease release(s, "velora_diarize_run");
    // Old results go before the run starts, so a failing run does not leave the last recording's
    // segments to be read as its own.
    s->segments.clear();
    s->audio_ms = 0;
    s->frontend_us = 0;
    s->encode_us = 0;
    s->decode_us = 0;
    s->aborted = false;
    // A one-shot run ends a stream in progress on the same session, calling the family's reset
    // slot when there is one.
    if (s->stream_active) {
        s->stream_active = false;
        if (ops->stream_reset != nullptr) ops->stream_reset(s);
    }
    s->clear_stream_scratch();

    DiarizeProbs probs;
    velora_status st = ops->run(s, pcm, n, &p, probs);
    if (st != VELORA_OK) return st;

    // Built in a local list and moved over only on success, so a failed conversion puts no partial
    // list on the session.
    std::vector<SpeakerSegmentEntry> segments;
    st = probs_to_segments(probs.probs, probs.n_frames, probs.n_speakers, probs.frame_ms, segments);
    if (st != VELORA_OK) return st;
    s->segments = std::move(segments);
    // Counts 16 samples per millisecond and drops the remainder: 24,010 samples give 1500 ms.
    s->audio_ms = n / 16;
    return VELORA_OK;
}

} // namespace
} // namespace velora

extern "C" {

velora_status velora_diarize_session_init(velora_model *model, const velora_diarize_session_params *params,
                                          velora_diarize_session **out) {
    return velora::guarded_entry("velora_diarize_session_init",
                                 [&] { return velora::diarize_session_init(model, params, out); });
}

// Null is accepted, as delete does nothing with it.
void velora_diarize_session_free(velora_diarize_session *session) { delete session; }

void velora_diarize_set_abort_callback(velora_diarize_session *session, velora_abort_callback callback,
                                       void *user_data) {
    if (session == nullptr) return;
    session->abort_callback = callback;
    session->abort_user_data = user_data;
}

velora_status velora_diarize_run(velora_diarize_session *session, const float *pcm, int32_t n_samples,
                                 const velora_diarize_params *params) {
    return velora::guarded_entry("velora_diarize_run",
                                 [&] { return velora::diarize_run(session, pcm, n_samples, params); });
}

int velora_diarize_n_segments(const velora_diarize_session *session) {
    return session != nullptr ? static_cast<int>(session->segments.size()) : 0;
}

velora_status velora_diarize_get_segment(const velora_diarize_session *session, int32_t index,
                                         velora_speaker_segment *out) {
    if (velora_status st = velora::begin_fill(out, velora::k_min_speaker_segment)) return st;
    // A null session or an index out of range still returns VELORA_OK, with *out as begin_fill
    // left it. The status does not tell whether a segment was there, so bound the index by
    // velora_diarize_n_segments.
    if (session == nullptr || index < 0 || static_cast<size_t>(index) >= session->segments.size()) return VELORA_OK;
    const velora::SpeakerSegmentEntry &e = session->segments[static_cast<size_t>(index)];
    velora_speaker_segment full = *out;
    full.start_ms = e.start_ms;
    full.end_ms = e.end_ms;
    full.speaker = e.speaker;
    full.confidence = e.confidence;
    velora::finish_fill(out, full);
    return VELORA_OK;
}

} // extern "C"
