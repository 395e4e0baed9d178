// A spinner thread that keeps one host core busy for the length of one graph computation on a GPU
// backend, so the host answers the backend's completion without waking from a deep idle state.
#pragma once

#include <atomic>
#include <thread>

namespace velora {
namespace gigaam {

class HostKeepWarm {
  public:
    explicit HostKeepWarm(bool enabled);
    ~HostKeepWarm();
    HostKeepWarm(const HostKeepWarm &) = delete;
    HostKeepWarm &operator=(const HostKeepWarm &) = delete;

    bool running() const { return thread_.joinable(); }
    void stop();

  private:
    std::atomic<unsigned char> stop_{0};
    std::thread thread_;
};

} // namespace gigaam
} // namespace velora
