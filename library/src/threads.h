// Thread counts for host-side work and ggml schedulers, and a parallel loop over indices.
#pragma once

#include <sched.h>

#include <functional>
#include <mutex>
#include <string>

#include "ggml-backend.h"

namespace velora {

// The CPUs this process may use: the hardware threads the system reports, lowered to the CPUs of
// the process's affinity mask and to the CPU quota of its cgroup (rounded up); at least 1.
int hardware_concurrency();

// CPUs granted by a cgroup v2 "cpu.max" text ("QUOTA PERIOD", or "max PERIOD" for no limit),
// rounded up; 0 when it sets no limit or cannot be read.
int cpus_of_cpu_max(const std::string &cpu_max);

// The request when 0 < requested < hardware concurrency, else the hardware concurrency.
int default_n_threads(int requested);

// Sets `n` threads, at most the hardware concurrency (below 1: min(hardware concurrency, 8)), on every backend of the
// scheduler whose registry offers "ggml_backend_set_n_threads". Returns the count; a NULL scheduler is left alone.
int configure_sched_n_threads(ggml_backend_sched_t sched, int n);

// The thread count of graph computations that were given no count of their own, kept in step with
// the CPU time they actually get. ggml's CPU backend makes every thread wait at a barrier after each
// operation, and a waiting thread spins; while other processes keep the CPUs busy, the kernel
// deschedules some of the computing threads, every barrier then waits for one of them, and a graph
// of thousands of operations takes a hundred times longer. So after each stretch of computations
// (at least k_window seconds, long enough for the kernel's CPU-time accounting to be accurate) the
// governor compares the process's CPU time with the wall time:
// - the threads got less than 70 % of their time: the runnable threads of other processes are
//   estimated from the share (n x cpus / used - n, for a fair share) and the count drops to the
//   CPUs they leave free (at least 1, at least one fewer);
// - they got at least 85 % and the count is below the maximum: when the idle CPUs of the stretch
//   are known, the count grows by their number (none idle: it stays); when they are not known, one
//   more thread is tried after a wait (k_first_wait seconds, doubled after every try that had to be
//   undone, up to k_longest_wait), and a try that held is doubled at once.
// Thread-safe; one governor serves the whole process.
class ThreadGovernor {
  public:
    static constexpr double k_window = 0.2;
    static constexpr double k_first_wait = 0.25;
    static constexpr double k_longest_wait = 4.0;

    // cpus: the CPUs the process may use; max_threads: the count when nothing competes.
    ThreadGovernor(int cpus, int max_threads);

    int threads() const;
    int max_threads() const;
    // One computation on n threads took wall_s seconds and cpu_s seconds of the process's CPU time,
    // ending at now_s (a monotonic clock in seconds); idle_cpus: the CPUs of the process's set that
    // were idle on average lately, negative when unknown. A count other than threads() is ignored.
    void record(int n, double wall_s, double cpu_s, double now_s, double idle_cpus = -1.0);

  private:
    mutable std::mutex mutex_;
    int cpus_;
    int max_;
    int current_;
    double wall_ = 0.0, cpu_ = 0.0; // the stretch so far
    bool trying_ = false;           // the count was raised blindly and has not been confirmed yet
    double wait_ = k_first_wait;
    double next_try_ = 0.0;
};

// The idle CPUs of this process's affinity set, averaged over the time between two readings of
// /proc/stat taken at least k_window seconds apart; negative before two readings or when the file
// cannot be read. Thread-safe.
class IdleCpuMeter {
  public:
    double sample(double now_s);

  private:
    std::mutex mutex_;
    double last_s_ = -1.0;
    double last_idle_ticks_ = 0.0;
    double estimate_ = -1.0;
};

// Idle ticks (idle + iowait) summed over the "cpuN" lines of a /proc/stat text whose N is in `cpus`;
// negative when none of them is there.
double idle_ticks_of_proc_stat(const std::string &text, const cpu_set_t &cpus);

// The process-wide governor of computations given max_threads threads (at least 1) as an upper
// bound, made on first use for hardware_concurrency() CPUs; one per count, never freed.
ThreadGovernor &sched_thread_governor(int max_threads);

// The governor of computations given no count: sched_thread_governor(min(hardware concurrency, 8)).
ThreadGovernor &sched_thread_governor();

// Computes the graph on the count of a governor, and reports the computation to it: without a count
// (n_threads < 1) the process-wide one's; with one, the count's own governor's, so that a given count
// is the most the graph runs on and drops like the default under load. One thread is computed as it
// is. A count above the CPUs the process may use is lowered to them. When the governor is down to
// one thread, the heavy operations spread over the work pool up to the governor's maximum.
ggml_status compute_sched_graph(ggml_backend_sched_t sched, ggml_cgraph *graph, int n_threads);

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
