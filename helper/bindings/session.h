// A recognition session on a shared model: runs, result reading, limits, the abort flag, and
// opening a stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "helper/bindings/error.h"
#include "helper/bindings/model.h"
#include "helper/bindings/types.h"

namespace velora::streaming {
class Stream;
}

namespace velora::session {

using AbortFlag = std::shared_ptr<std::atomic<bool>>;

class Session {
  public:
    // velora_session_init with default parameters (context "session init").
    static Result<Session> create(const model::Model &model);

    Session(Session &&other) noexcept;
    Session &operator=(Session &&other) noexcept;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    // Frees the session, then drops its share of the model, then of the abort flag.
    ~Session();

    // Context "session limits".
    Result<velora_types::session::SessionLimits> limits() const;

    // Registers the flag with the library's abort callback and keeps a share of it while registered.
    void set_abort_flag(AbortFlag flag);
    void clear_abort_flag();

    // One whole run. Status 13, 18 and 19 give an error that carries the partial transcript; a
    // stream open on the model refuses the run as model busy without calling the library.
    Result<velora_types::result::Transcript> run(const float *pcm, size_t n_samples,
                                                 const velora_types::session::RunOptions &options);

    // Reads the session's current result through the accessors.
    velora_types::result::Transcript materialize_run() const;

    // Opens a stream (context "stream begin"); refused as model busy while one is open on the model.
    Result<streaming::Stream> stream(const velora_types::session::RunOptions &options,
                                     const velora_types::session::StreamOptions &stream_options = {});

    velora_session *handle() const { return handle_; }
    model::ModelInner &model() const { return *model_; }

  private:
    Session(std::shared_ptr<model::ModelInner> model, velora_session *handle)
        : model_(std::move(model)), handle_(handle) {}
    void release();

    std::shared_ptr<model::ModelInner> model_;
    velora_session *handle_ = nullptr;
    AbortFlag abort_flag_;
};

} // namespace velora::session
