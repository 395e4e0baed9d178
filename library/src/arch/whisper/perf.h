// Stage timers of a whisper run and their report under VELORA_PERF_DEBUG.
#pragma once

#include <cstdint>

#include "phase_timer.h"

namespace velora {
namespace whisper {

struct WhisperPerf;

enum WhisperPerfTimerId : int {
    perf_enc_build,
    perf_enc_alloc,
    perf_enc_compute,
    perf_enc_read,
    perf_cross_build,
    perf_cross_alloc,
    perf_cross_compute,
    perf_prompt_build,
    perf_prompt_alloc,
    perf_prompt_compute,
    perf_prompt_read,
    perf_prompt_host,
    perf_step_build,
    perf_step_alloc,
    perf_step_compute,
    perf_step_read,
    perf_step_host,
    perf_prompt_suppress,
    perf_prompt_ts,
    perf_prompt_sample,
    perf_prompt_logprob,
    perf_step_suppress,
    perf_step_ts,
    perf_step_sample,
    perf_step_logprob,
    perf_timer_count
};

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
