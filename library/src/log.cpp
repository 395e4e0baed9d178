/*
 * Sends library messages and ggml messages through one delivery function that reads a single
 * callback slot. A slot that was never set prints to stderr, while a disabled one drops the text.
 * Setting the callback also points ggml at the bridge, which tidies its text and translates its
 * level first.
 */
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ggml.h"

namespace {

std::atomic<velora_log_callback> g_callback{nullptr};
// Written before the release store of g_callback, so a thread whose acquire load sees the new
// callback also sees this pointer.
void *g_user_data = nullptr;

void deliver(velora_log_level level, const char *text, bool stderr_when_unset) {
    velora_log_callback cb = g_callback.load(std::memory_order_acquire);
    if (cb == nullptr) {
        if (stderr_when_unset) std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (cb == velora_log_cb_disabled) return;
    // An exception from the callback ends here, which keeps log_msg from throwing into its
    // callers.
    try {
        cb(level, text, g_user_data);
    } catch (...) {
        std::fprintf(stderr, "velora: log callback threw; message dropped: %s\n", text);
    }
}

velora_log_level map_ggml_level(int level) {
    switch (level) {
    case GGML_LOG_LEVEL_NONE:
        return VELORA_LOG_NONE;
    case GGML_LOG_LEVEL_DEBUG:
        return VELORA_LOG_DEBUG;
    case GGML_LOG_LEVEL_INFO:
        return VELORA_LOG_INFO;
    case GGML_LOG_LEVEL_WARN:
        return VELORA_LOG_WARNING;
    case GGML_LOG_LEVEL_ERROR:
        return VELORA_LOG_ERROR;
    case GGML_LOG_LEVEL_CONT:
        return VELORA_LOG_CONT;
    // A level unknown to this switch is still delivered, as information.
    default:
        return VELORA_LOG_INFO;
    }
}

void ggml_bridge_thunk(enum ggml_log_level level, const char *text, void *user_data) {
    velora_ggml_log_bridge(static_cast<int>(level), text, user_data);
}

} // namespace

namespace velora {

void log_msg(velora_log_level level, const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Text beyond 1023 characters is cut; the result is always terminated.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    deliver(level, buf, true);
}

void log_to_callback_only(velora_log_level level, const char *text) { deliver(level, text, false); }

} // namespace velora

extern "C" {

void velora_log_cb_disabled(velora_log_level, const char *, void *) {}

void velora_log_set(velora_log_callback callback, void *user_data) {
    g_user_data = user_data;
    // NULL is stored as the no-op, not as NULL, because an empty slot would mean printing to
    // stderr.
    g_callback.store(callback != nullptr ? callback : velora_log_cb_disabled, std::memory_order_release);
    ggml_log_set(ggml_bridge_thunk, nullptr);
}

void velora_ggml_log_bridge(int ggml_level, const char *text, void *) {
    if (text == nullptr) return;
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s", text);
    size_t n = std::strlen(buf);
    // Removes one trailing newline, so "done\n" becomes "done"; the stderr path adds its own.
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    deliver(map_ggml_level(ggml_level), buf, true);
}

} // extern "C"
