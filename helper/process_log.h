// The process log: one process-wide maximum level and one installed logger. The helper's own
// records use the target "vorn_speech"; library messages arrive under the target "velora".
#pragma once

#include <string_view>

namespace vorn::plog {

// Order of increasing verbosity.
enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char *level_name(Level level);

struct Metadata {
    Level level;
    std::string_view target;
};

struct Record {
    Metadata metadata;
    std::string_view module_path;
    std::string_view message;
};

class Logger {
  public:
    virtual ~Logger() = default;
    virtual bool enabled(const Metadata &metadata) const = 0;
    virtual void log(const Record &record) = 0;
    virtual void flush() = 0;
};

// Installs the process logger; false (and nothing changes) when one is already installed. The
// logger must live until the process ends.
bool set_logger(Logger *logger);
void set_max_level(Level level);
Level max_level();

// Whether a record at this level passes the maximum level (cheap; test before formatting).
inline bool level_enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(max_level()); }

// Hands one record to the installed logger when the maximum level admits it.
void log(Level level, std::string_view target, std::string_view module_path, std::string_view message);

inline constexpr std::string_view k_target = "vorn_speech";

inline void error(std::string_view message) { log(Level::error, k_target, k_target, message); }
inline void warn(std::string_view message) { log(Level::warn, k_target, k_target, message); }
inline void info(std::string_view message) { log(Level::info, k_target, k_target, message); }
inline void debug(std::string_view message) { log(Level::debug, k_target, k_target, message); }

// Writes each record as one line "LEVEL target message" to standard error. Records whose target
// begins with "velora" (the library's messages) pass only at warn and error.
class StderrLog final : public Logger {
  public:
    bool enabled(const Metadata &metadata) const override;
    void log(const Record &record) override;
    void flush() override {}
};

// The level named by VORN_SPEECH_LOG: debug when it is exactly "debug", else info.
Level level_from_env();

} // namespace vorn::plog
