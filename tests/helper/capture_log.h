// A process logger for in-process tests: installed once, records every record it is handed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "helper/process_log.h"

namespace vorn_test {

struct LoggedRecord {
    vorn::plog::Level level;
    std::string target;
    std::string module_path;
    std::string message;
};

class CaptureLog final : public vorn::plog::Logger {
  public:
    bool enabled(const vorn::plog::Metadata &) const override { return true; }
    void log(const vorn::plog::Record &r) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(
            {r.metadata.level, std::string(r.metadata.target), std::string(r.module_path), std::string(r.message)});
    }
    void flush() override {}

    std::vector<LoggedRecord> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(records_);
    }

  private:
    std::mutex mutex_;
    std::vector<LoggedRecord> records_;
};

// The process-wide capture logger, installed on first use (the facade takes one logger per process).
inline CaptureLog &capture_log() {
    static CaptureLog *log = [] {
        auto *l = new CaptureLog;
        vorn::plog::set_logger(l);
        return l;
    }();
    return *log;
}

} // namespace vorn_test
