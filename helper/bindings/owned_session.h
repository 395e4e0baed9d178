// Ownership shared by recognition and diarization sessions: the library handle, a share of the
// model and, while registered, a share of the abort flag. Released in that order.
#pragma once

#include <atomic>
#include <memory>

#include "helper/bindings/callbacks.h"
#include "helper/bindings/model.h"

namespace velora::session {

using AbortFlag = std::shared_ptr<std::atomic<bool>>;

template <class Handle, void (*Free)(Handle *), void (*SetAbort)(Handle *, velora_abort_callback, void *)>
class OwnedSession {
  public:
    OwnedSession(OwnedSession &&other) noexcept
        : model_(std::move(other.model_)), handle_(other.handle_), abort_flag_(std::move(other.abort_flag_)) {
        other.handle_ = nullptr;
    }
    OwnedSession &operator=(OwnedSession &&other) noexcept {
        if (this != &other) {
            release();
            model_ = std::move(other.model_);
            handle_ = other.handle_;
            abort_flag_ = std::move(other.abort_flag_);
            other.handle_ = nullptr;
        }
        return *this;
    }
    OwnedSession(const OwnedSession &) = delete;
    OwnedSession &operator=(const OwnedSession &) = delete;
    ~OwnedSession() { release(); }

    // Registers the flag with the library's abort callback and keeps a share of it while registered.
    void set_abort_flag(AbortFlag flag) {
        SetAbort(handle_, cancel::abort_trampoline, flag.get());
        abort_flag_ = std::move(flag);
    }
    void clear_abort_flag() {
        SetAbort(handle_, nullptr, nullptr);
        abort_flag_.reset();
    }

    Handle *handle() const { return handle_; }

  protected:
    OwnedSession(std::shared_ptr<model::ModelInner> model, Handle *handle)
        : model_(std::move(model)), handle_(handle) {}

    std::shared_ptr<model::ModelInner> model_;
    Handle *handle_ = nullptr;

  private:
    void release() {
        if (handle_ != nullptr) Free(handle_);
        handle_ = nullptr;
        model_.reset();
        abort_flag_.reset();
    }

    AbortFlag abort_flag_;
};

} // namespace velora::session
