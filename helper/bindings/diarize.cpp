// Diarization sessions.
#include "helper/bindings/diarize.h"

#include "helper/bindings/convert.h"
#include "helper/bindings/family.h"

namespace velora::diarize {

Result<DiarizeSession> DiarizeSession::create(const model::Model &model) {
    velora_diarize_session_params params;
    velora_diarize_session_params_init(&params);
    velora_diarize_session *handle = nullptr;
    const velora_status st = velora_diarize_session_init(model.handle(), &params, &handle);
    if (st != VELORA_OK) {
        // No DiarizeSession will own what a failed init left in the handle, so it is released
        // here.
        velora_diarize_session_free(handle);
        return error::error_for_status(st, "diarize session init");
    }
    // The session takes its own share of the model, so the model outlives it even if the caller
    // drops the Model first.
    return Result<DiarizeSession>(DiarizeSession(model.inner(), handle));
}

Result<std::vector<velora_types::result::SpeakerSegment>>
DiarizeSession::run(const float *pcm, size_t n_samples,
                    const std::optional<velora_types::family::DiarizeExtension> &extension) {
    // Must come before the cast to int32_t below.
    if (auto e = types::check_length(n_samples)) return std::move(*e);
    // Declared at function level because params.ext points into it; it has to live until
    // velora_diarize_run returns.
    std::optional<family::DiarizeExtRaw> ext;
    if (extension) ext.emplace(family::materialize(*extension));
    velora_diarize_params params;
    velora_diarize_params_init(&params);
    params.ext = ext ? ext->ext() : nullptr;

    // Held until the segments are copied out, since they are read back from the handle after the
    // run. It also guards stream_active.
    std::lock_guard<std::mutex> lock(model_->mutex);
    if (model_->stream_active)
        return error::model_busy("a stream is active on this model; finish or drop it before diarize run()");
    const velora_status st = velora_diarize_run(handle_, pcm, static_cast<int32_t>(n_samples), &params);
    if (st != VELORA_OK) return error::error_for_status(st, "diarize run");
    std::vector<velora_types::result::SpeakerSegment> out;
    const int n = velora_diarize_n_segments(handle_);
    for (int i = 0; i < n; ++i) {
        velora_speaker_segment s;
        velora_speaker_segment_init(&s);
        // A segment that cannot be read is skipped, so the result may hold fewer than n entries.
        if (velora_diarize_get_segment(handle_, i, &s) != VELORA_OK) continue;
        out.push_back({s.start_ms, s.end_ms, s.speaker, s.confidence});
    }
    return out;
}

} // namespace velora::diarize
