/*
 * Records library log messages in a vector that the queries scan or copy. The constructor passes
 * the object as the callback's user pointer, and the static callback casts it back to append. Each
 * access to the vector takes the same mutex, so messages may arrive from other threads while a
 * test reads.
 */
#include "support/log_capture.h"

#include <cstdio>

namespace velora_test {
namespace {

void to_stderr(velora_log_level, const char *text, void *) { std::fprintf(stderr, "%s\n", text); }

} // namespace

LogCapture::LogCapture() { velora_log_set(&LogCapture::callback, this); }

// Installs the stderr printer, not the callback that was set before, so captures must not overlap.
LogCapture::~LogCapture() { velora_log_set(to_stderr, nullptr); }

void LogCapture::callback(velora_log_level level, const char *text, void *self) {
    auto *capture = static_cast<LogCapture *>(self);
    std::lock_guard<std::mutex> lock(capture->mutex_);
    capture->lines_.push_back({level, text});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so later messages or clear() do not change the caller's snapshot.
    return lines_;
}

bool LogCapture::has(velora_log_level level, const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LogLine &l : lines_)
        if (l.level == level && l.text == text) return true;
    return false;
}

bool LogCapture::contains(const std::string &fragment) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LogLine &l : lines_)
        if (l.text.find(fragment) != std::string::npos) return true;
    return false;
}

size_t LogCapture::count_at(velora_log_level level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const LogLine &l : lines_)
        n += l.level == level ? 1 : 0;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

} // namespace velora_test
