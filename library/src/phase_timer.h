// The phase timer of the performance figures (the per-stage times of a run and the
// VELORA_PERF_DEBUG lines): readings of the steady clock in microseconds, and the time since one.
#pragma once

#include <cstdint>

namespace velora {

// Microseconds on the steady clock; only differences mean anything.
int64_t now_us();

// Microseconds, or milliseconds, since `start_us` (a now_us() reading).
inline int64_t us_since(int64_t start_us) { return now_us() - start_us; }
inline double ms_since(int64_t start_us) { return static_cast<double>(us_since(start_us)) / 1000.0; }

} // namespace velora
