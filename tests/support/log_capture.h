// Installs a library log callback for the lifetime of the object and records every message.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "velora.h"

namespace velora_test {

struct LogLine {
    velora_log_level level;
    std::string text;
};

class LogCapture {
  public:
    LogCapture();
    ~LogCapture(); // restores the default: messages to stderr through a pass-through callback

    std::vector<LogLine> lines() const;
    // True when some message at `level` equals `text` exactly.
    bool has(velora_log_level level, const std::string &text) const;
    // True when some message contains `fragment`.
    bool contains(const std::string &fragment) const;
    size_t count_at(velora_log_level level) const;
    void clear();

  private:
    static void callback(velora_log_level level, const char *text, void *self);
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

} // namespace velora_test
