// Stage timers of a whisper run and their report under VELORA_PERF_DEBUG.
#pragma once

#include <chrono>
#include <cstdint>

namespace velora {
namespace whisper {

struct WhisperPerf;

enum WhisperPerfTimerId : int {
    PERF_ENC_BUILD,
    PERF_ENC_ALLOC,
    PERF_ENC_COMPUTE,
    PERF_ENC_READ,
    PERF_CROSS_BUILD,
    PERF_CROSS_ALLOC,
    PERF_CROSS_COMPUTE,
    PERF_PROMPT_BUILD,
    PERF_PROMPT_ALLOC,
    PERF_PROMPT_COMPUTE,
    PERF_PROMPT_READ,
    PERF_PROMPT_HOST,
    PERF_STEP_BUILD,
    PERF_STEP_ALLOC,
    PERF_STEP_COMPUTE,
    PERF_STEP_READ,
    PERF_STEP_HOST,
    PERF_PROMPT_SUPPRESS,
    PERF_PROMPT_TS,
    PERF_PROMPT_SAMPLE,
    PERF_PROMPT_LOGPROB,
    PERF_STEP_SUPPRESS,
    PERF_STEP_TS,
    PERF_STEP_SAMPLE,
    PERF_STEP_LOGPROB,
    PERF_TIMER_COUNT
};

int64_t now_us();

// Adds the time since construction to one timer when it goes out of scope (or at stop()).
class PerfScope {
  public:
    PerfScope(WhisperPerf &perf, WhisperPerfTimerId id) : perf_(&perf), id_(id), start_(now_us()) {}
    ~PerfScope() { stop(); }
    PerfScope(const PerfScope &) = delete;
    PerfScope &operator=(const PerfScope &) = delete;
    void stop();

  private:
    WhisperPerf *perf_;
    WhisperPerfTimerId id_;
    int64_t start_;
};

// Adds one timing of `us` microseconds to a timer.
void perf_add(WhisperPerf &perf, WhisperPerfTimerId id, int64_t us);

void perf_reset(WhisperPerf &perf);

// The report lines, at debug level, when VELORA_PERF_DEBUG is set.
void perf_report(const WhisperPerf &perf);

} // namespace whisper
} // namespace velora
