// Sleeping on a 32-bit word until another thread changes it (a futex on Linux).
#pragma once

#include <atomic>
#include <cstdint>

namespace velora {
namespace platform {

// Sleeps while *word still holds `expected`; may also return early (a wake for another reason, a
// signal), so callers check their condition again.
void wait_while_equal(std::atomic<uint32_t> &word, uint32_t expected);

// Wakes up to `count` threads sleeping on the word.
void wake_waiters(std::atomic<uint32_t> &word, int count);

} // namespace platform
} // namespace velora
