/*
 * Parks a thread on a 32-bit word through the Linux futex call, or by polling elsewhere. The
 * waking thread must change the word before it calls wake_waiters.
 */
#include "platform/thread_wait.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <thread>
#endif

namespace velora {
namespace platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is a plain 32-bit word");

#if defined(__linux__)

void wait_while_equal(std::atomic<uint32_t> &word, uint32_t expected) {
    // The kernel compares the word with `expected` as part of going to sleep, so a change made
    // just before returns at once instead of losing the wake.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wake_waiters(std::atomic<uint32_t> &word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

#else

// Without a futex the waiter polls, giving up its CPU between looks.
void wait_while_equal(std::atomic<uint32_t> &word, uint32_t expected) {
    while (word.load() == expected)
        std::this_thread::yield();
}

// Polling waiters see the change themselves.
void wake_waiters(std::atomic<uint32_t> &, int) {}

#endif

} // namespace platform
} // namespace velora
