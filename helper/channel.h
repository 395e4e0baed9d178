// Unbounded first-in-first-out channel between threads: one receiver, senders that never wait.
// The channel closes for the receiver once its sender is gone and every queued item is taken;
// sending fails once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn {

namespace detail {
template <class T> struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    bool sender_alive = true;
    bool receiver_alive = true;
};
} // namespace detail

template <class T> class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Sender(Sender &&other) noexcept = default;
    Sender &operator=(Sender &&other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;
    ~Sender() { close(); }

    // False (and the item is dropped) when the receiver is gone.
    bool send(T item) {
        if (!state_) return false;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->items.push_back(std::move(item));
        }
        state_->ready.notify_one();
        return true;
    }

    // Drops this sender; the receiver sees the channel closed after the queued items.
    void close() {
        if (!state_) return;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->ready.notify_all();
        state_.reset();
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { item, timeout, closed };

template <class T> class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver &&other) noexcept = default;
    Receiver &operator=(Receiver &&other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    ~Receiver() { close(); }

    // The next item, waiting for it; empty once the channel is closed and drained.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || !state_->sender_alive; });
        return take(lock);
    }

    // Waits at most `timeout` for the next item.
    template <class Rep, class Period> RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, T &out) {
        if (!state_) return RecvStatus::closed;
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (!state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || !state_->sender_alive; }))
            return RecvStatus::timeout;
        std::optional<T> item = take(lock);
        if (!item) return RecvStatus::closed;
        out = std::move(*item);
        return RecvStatus::item;
    }

    // Drops the receiver and every item still queued; later sends fail.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

  private:
    std::optional<T> take(std::unique_lock<std::mutex> &) {
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace vorn
