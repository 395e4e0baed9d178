// A recognition session on a shared model: runs, result reading, limits, the abort flag, and
// opening a stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "helper/bindings/error.h"
#include "helper/bindings/model.h"
#include "helper/bindings/owned_session.h"
#include "helper/bindings/types.h"

namespace velora::streaming {
class Stream;
}

namespace velora::session {

class Session : public OwnedSession<velora_session, velora_session_free, velora_set_abort_callback> {
  public:
    // velora_session_init with default parameters (context "session init").
    static Result<Session> create(const model::Model &model);

    // Context "session limits".
    Result<velora_types::session::SessionLimits> limits() const;

    // One whole run. VELORA_ERR_ABORTED, VELORA_ERR_OUTPUT_TRUNCATED and
    // VELORA_ERR_OUTPUT_REPETITION give an error that carries the partial transcript; a
    // stream open on the model refuses the run as model busy without calling the library.
    Result<velora_types::result::Transcript> run(const float *pcm, size_t n_samples,
                                                 const velora_types::session::RunOptions &options);

    // Reads the session's current result through the accessors.
    velora_types::result::Transcript materialize_run() const;

    // Opens a stream (context "stream begin"); refused as model busy while one is open on the model.
    Result<streaming::Stream> stream(const velora_types::session::RunOptions &options,
                                     const velora_types::session::StreamOptions &stream_options = {});

    model::ModelInner &model() const { return *model_; }

  private:
    Session(std::shared_ptr<model::ModelInner> model, velora_session *handle)
        : OwnedSession(std::move(model), handle) {}
};

} // namespace velora::session
