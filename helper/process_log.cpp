// Process log facade and the stderr logger.
#include "helper/process_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace vorn::plog {
namespace {

std::atomic<Logger *> g_logger{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::info)};
std::mutex g_stderr_mutex;

} // namespace

const char *level_name(Level level) {
    switch (level) {
    case Level::error:
        return "ERROR";
    case Level::warn:
        return "WARN";
    case Level::info:
        return "INFO";
    case Level::debug:
        return "DEBUG";
    case Level::trace:
        return "TRACE";
    }
    return "INFO";
}

bool set_logger(Logger *logger) {
    Logger *expected = nullptr;
    return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_release); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_acquire)); }

void log(Level level, std::string_view target, std::string_view module_path, std::string_view message) {
    if (!level_enabled(level)) return;
    Logger *logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    const Record record{{level, target}, module_path, message};
    if (logger->enabled(record.metadata)) logger->log(record);
}

bool StderrLog::enabled(const Metadata &m) const {
    if (!level_enabled(m.level)) return false;
    if (m.target.substr(0, 6) == "velora") return m.level == Level::error || m.level == Level::warn;
    return true;
}

void StderrLog::log(const Record &record) {
    if (!enabled(record.metadata)) return;
    std::string line;
    line.reserve(record.message.size() + record.metadata.target.size() + 8);
    line += level_name(record.metadata.level);
    line += ' ';
    line += record.metadata.target;
    line += ' ';
    line += record.message;
    line += '\n';
    // One line at a time; the result of the write is ignored.
    std::lock_guard<std::mutex> lock(g_stderr_mutex);
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

Level level_from_env() {
    const char *v = std::getenv("VORN_SPEECH_LOG");
    return v != nullptr && std::strcmp(v, "debug") == 0 ? Level::debug : Level::info;
}

} // namespace vorn::plog
