// Thread counts for host-side work and ggml schedulers, and a parallel loop over indices.
#pragma once

#include <functional>

#include "ggml-backend.h"

namespace velora {

// Hardware threads the system reports, 1 when it reports 0 or 1.
int hardware_concurrency();

// The request when 0 < requested < hardware concurrency, else the hardware concurrency.
int default_n_threads(int requested);

// Sets `n` threads (below 1: min(hardware concurrency, 8)) on every backend of the scheduler whose
// registry offers "ggml_backend_set_n_threads". Returns the count; a NULL scheduler is left alone.
int configure_sched_n_threads(ggml_backend_sched_t sched, int n);

// Runs body(0) ... body(n_workers - 1), worker 0 on the calling thread and the others on threads of
// their own, then joins them all. With one worker (or fewer) body(0) runs on the calling thread and
// its exception propagates unchanged. Otherwise an exception of a worker is kept in that worker's
// slot and, after every thread has joined, the one of the lowest-numbered worker is rethrown. When a
// thread cannot be started no further thread is started, the calling thread skips worker 0, and the
// start failure is rethrown after the join.
void run_on_threads(int n_workers, const std::function<void(int worker)> &body);

// Calls fn(i) once for every i in 0 .. n-1 on min(threads, n) workers (threads < 1: hardware
// concurrency) that take indices from a shared counter; true when every call returned true. A call
// that throws ends its worker's loop (the others go on); the exception is rethrown after the join.
bool parallel_for_all(int n, int threads, const std::function<bool(int index)> &fn);

} // namespace velora
