// A diarization session on a shared model.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "helper/bindings/error.h"
#include "helper/bindings/model.h"
#include "helper/bindings/session.h"
#include "helper/bindings/types.h"

namespace velora::diarize {

class DiarizeSession {
  public:
    // velora_diarize_session_init with default parameters (context "diarize session init").
    static Result<DiarizeSession> create(const model::Model &model);

    DiarizeSession(DiarizeSession &&other) noexcept;
    DiarizeSession &operator=(DiarizeSession &&other) noexcept;
    DiarizeSession(const DiarizeSession &) = delete;
    DiarizeSession &operator=(const DiarizeSession &) = delete;
    // Frees the session, then drops its share of the model, then of the abort flag.
    ~DiarizeSession();

    void set_abort_flag(session::AbortFlag flag);
    void clear_abort_flag();

    // Speaker segments of the whole audio (context "diarize run"); refused as model busy while a
    // stream is open on the model.
    Result<std::vector<velora_types::result::SpeakerSegment>>
    run(const float *pcm, size_t n_samples, const std::optional<velora_types::family::DiarizeExtension> &extension);

    velora_diarize_session *handle() const { return handle_; }

  private:
    DiarizeSession(std::shared_ptr<model::ModelInner> model, velora_diarize_session *handle)
        : model_(std::move(model)), handle_(handle) {}
    void release();

    std::shared_ptr<model::ModelInner> model_;
    velora_diarize_session *handle_ = nullptr;
    session::AbortFlag abort_flag_;
};

} // namespace velora::diarize
