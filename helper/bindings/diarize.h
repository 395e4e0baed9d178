// A diarization session on a shared model.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "helper/bindings/error.h"
#include "helper/bindings/model.h"
#include "helper/bindings/owned_session.h"
#include "helper/bindings/types.h"

namespace velora::diarize {

class DiarizeSession : public session::OwnedSession<velora_diarize_session, velora_diarize_session_free,
                                                    velora_diarize_set_abort_callback> {
  public:
    // velora_diarize_session_init with default parameters (context "diarize session init").
    static Result<DiarizeSession> create(const model::Model &model);

    // Speaker segments of the whole audio (context "diarize run"); refused as model busy while a
    // stream is open on the model.
    Result<std::vector<velora_types::result::SpeakerSegment>>
    run(const float *pcm, size_t n_samples, const std::optional<velora_types::family::DiarizeExtension> &extension);

  private:
    DiarizeSession(std::shared_ptr<model::ModelInner> model, velora_diarize_session *handle)
        : OwnedSession(std::move(model), handle) {}
};

} // namespace velora::diarize
