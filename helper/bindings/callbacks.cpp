// Abort and log callbacks handed to the library.
#include <atomic>
#include <string>

#include "helper/bindings/callbacks.h"
#include "helper/bindings/convert.h"
#include "helper/bindings/logging.h"
#include "helper/process_log.h"

namespace velora::cancel {

// Reads the flag that OwnedSession::set_abort_flag registers as `user_data`; the session keeps a
// share of it so the pointer stays valid. A null pointer means no abort is requested.
bool abort_trampoline(void *user_data) {
    if (user_data == nullptr) return false;
    return static_cast<const std::atomic<bool> *>(user_data)->load(std::memory_order_acquire);
}

} // namespace velora::cancel

namespace velora::logging {

void log_trampoline(velora_log_level level, const char *text, void *) {
    if (text == nullptr) return;
    vorn::plog::Level mapped;
    switch (static_cast<int>(level)) {
    case 1:
        mapped = vorn::plog::Level::info;
        break;
    case 2:
        mapped = vorn::plog::Level::warn;
        break;
    case 3:
        mapped = vorn::plog::Level::error;
        break;
    case 4:
        mapped = vorn::plog::Level::debug;
        break;
    case 5:
        mapped = vorn::plog::Level::info;
        break;
    default:
        return;
    }
    // Checked before the text is converted, so disabled levels cost no allocation.
    if (!vorn::plog::level_enabled(mapped)) return;
    // The caller is the library, and an exception must not unwind through its frames.
    try {
        std::string message = types::from_c(text);
        // Strips every trailing newline: "loaded\n\n" is logged as "loaded", and a text of
        // newlines alone as an empty message.
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        vorn::plog::log(mapped, "velora", "velora::logging", message);
    } catch (...) {
        // Out of memory while logging: the message is lost, the library call goes on.
    }
}

} // namespace velora::logging
