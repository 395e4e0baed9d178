// Streams: begin, feed, finalize, reset and text.
#include "helper/bindings/stream.h"

#include "helper/bindings/convert.h"
#include "helper/bindings/run_params.h"

namespace velora::streaming {
namespace {

// The values are matched to StreamUpdate by position. committed_ms and pending_ms have the same
// type, so a swapped pair would compile unnoticed.
velora_types::streaming::StreamUpdate copy_update(const velora_stream_update &u) {
    return {u.changed,      u.final,      u.revision,          u.audio_ms,
            u.committed_ms, u.pending_ms, u.committed_changed, u.tail_changed};
}

} // namespace

// The source loses its handle and its claim on the flag, so its destructor does nothing and
// exactly one object remains responsible for the reset.
Stream::Stream(Stream &&other) noexcept
    : model_(std::move(other.model_)), handle_(other.handle_), holds_flag_(other.holds_flag_) {
    other.handle_ = nullptr;
    other.holds_flag_ = false;
}

Stream &Stream::operator=(Stream &&other) noexcept {
    if (this != &other) {
        // The old stream must be reset before the members are overwritten, because reset() needs
        // the old handle and locks the old model's mutex.
        if (holds_flag_) reset();
        model_ = std::move(other.model_);
        handle_ = other.handle_;
        holds_flag_ = other.holds_flag_;
        other.handle_ = nullptr;
        other.holds_flag_ = false;
    }
    return *this;
}

Stream::~Stream() {
    if (holds_flag_) reset();
}

// Clears the model's flag only if this stream still holds it, so a second call can't release a
// flag that a later stream has since taken. It takes no lock itself: feed(), finalize() and
// reset() call it with the non-recursive mutex already held.
void Stream::give_up_flag() {
    if (holds_flag_) model_->stream_active = false;
    holds_flag_ = false;
}

Result<velora_types::streaming::StreamUpdate> Stream::feed(const float *pcm, size_t n_samples) {
    if (auto e = types::check_length(n_samples)) return std::move(*e);
    velora_stream_update u;
    velora_stream_update_init(&u);
    velora_status st;
    {
        std::lock_guard<std::mutex> lock(model_->mutex);
        st = velora_stream_feed(handle_, pcm, static_cast<int32_t>(n_samples), &u);
        // The state is checked after every feed, whatever `st` says. A feed error that doesn't put
        // the stream in the failed state keeps the flag, so the model stays busy until finalize,
        // reset or destruction.
        if (velora_stream_get_state(handle_) == VELORA_STREAM_FAILED) give_up_flag();
    }
    if (st != VELORA_OK) return error::error_for_status(st, "stream feed");
    return copy_update(u);
}

Result<velora_types::streaming::StreamUpdate> Stream::finalize() {
    velora_stream_update u;
    velora_stream_update_init(&u);
    velora_status st;
    {
        std::lock_guard<std::mutex> lock(model_->mutex);
        st = velora_stream_finalize(handle_, &u);
        // Released under the same lock as the finalize call, so a waiting run or stream sees the
        // library call finished and the flag cleared together.
        give_up_flag();
    }
    if (st != VELORA_OK) return error::error_for_status(st, "stream finalize");
    return copy_update(u);
}

void Stream::reset() {
    // A moved-from stream has a null handle and an empty model_, so this must return before
    // model_->mutex is touched.
    if (handle_ == nullptr) return;
    std::lock_guard<std::mutex> lock(model_->mutex);
    velora_stream_reset(handle_);
    give_up_flag();
}

Result<velora_types::streaming::StreamText> Stream::text() const {
    velora_stream_text t;
    velora_stream_text_init(&t);
    const velora_status st = velora_stream_get_text(handle_, &t);
    if (st != VELORA_OK) return error::error_for_status(st, "stream text");
    return velora_types::streaming::StreamText{types::from_c(t.text), types::from_c(t.committed),
                                               types::from_c(t.tail)};
}

} // namespace velora::streaming

namespace velora::session {

Result<streaming::Stream> Session::stream(const velora_types::session::RunOptions &options,
                                          const velora_types::session::StreamOptions &stream_options) {
    Result<BuiltRun> built = build_run_params(options);
    if (!built) return std::move(built.error());
    // Declared outside the `if` so that the extension sp.ext points to is still alive during
    // velora_stream_begin.
    std::optional<family::StreamExtRaw> ext;
    if (stream_options.extension) ext.emplace(family::materialize(*stream_options.extension));
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    sp.text_policy = stream_options.text_policy;
    sp.agreement_window = stream_options.agreement_window;
    sp.ext = ext ? ext->ext() : nullptr;

    // Held from the flag test until the flag is set; otherwise two threads could both find the
    // model free and both begin a stream.
    std::lock_guard<std::mutex> lock(model_->mutex);
    if (model_->stream_active) return error::model_busy("a stream is already active on this model");
    const velora_status st = velora_stream_begin(handle_, &built->params, &sp);
    if (st != VELORA_OK) return error::error_for_status(st, "stream begin");
    // Set only after a successful begin, so a failed one leaves the model available. The Stream
    // built next starts out holding this flag.
    model_->stream_active = true;
    return Result<streaming::Stream>(streaming::Stream(model_, handle_));
}

} // namespace velora::session
