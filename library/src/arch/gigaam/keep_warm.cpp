#include "arch/gigaam/keep_warm.h"

#include <system_error>

namespace velora {
namespace gigaam {

HostKeepWarm::HostKeepWarm(bool enabled) {
    if (!enabled) return;
    try {
        thread_ = std::thread([this] {
            while (stop_.load(std::memory_order_relaxed) == 0) {
            }
        });
    } catch (const std::system_error &) {
        // Without the spinner the graph computes all the same.
    }
}

void HostKeepWarm::stop() {
    stop_.store(1, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

HostKeepWarm::~HostKeepWarm() { stop(); }

} // namespace gigaam
} // namespace velora
