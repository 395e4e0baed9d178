// An open library stream on a session. While it holds its model's stream-active flag, runs,
// other streams and diarize runs on that model are refused as model busy. A stream must not
// outlive its session (moving the session is fine).
#pragma once

#include <cstddef>

#include "helper/bindings/error.h"
#include "helper/bindings/session.h"
#include "helper/bindings/types.h"

namespace velora::streaming {

class Stream {
  public:
    Stream(Stream &&other) noexcept;
    Stream &operator=(Stream &&other) noexcept;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    // A stream still holding the flag is reset, so the model never stays busy.
    ~Stream();

    // Context "stream feed". When the library reports the stream failed, the flag is given up.
    Result<velora_types::streaming::StreamUpdate> feed(const float *pcm, size_t n_samples);
    // Context "stream finalize"; gives up the flag whatever the outcome.
    Result<velora_types::streaming::StreamUpdate> finalize();
    // Resets the library stream and gives up the flag.
    void reset();
    // The current text, committed part and tail (context "stream text").
    Result<velora_types::streaming::StreamText> text() const;

    bool holds_flag() const { return holds_flag_; }

  private:
    friend class session::Session;
    Stream(std::shared_ptr<model::ModelInner> model, velora_session *handle)
        : model_(std::move(model)), handle_(handle), holds_flag_(true) {}
    void give_up_flag(); // model mutex held

    std::shared_ptr<model::ModelInner> model_;
    velora_session *handle_;
    bool holds_flag_;
};

} // namespace velora::streaming
