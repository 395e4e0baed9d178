/*
 * Works out how many CPUs the process may use, and runs ggml graphs and host loops on a fitting
 * number of threads. compute_sched_graph takes a count from a ThreadGovernor, sets it on the
 * scheduler's backends, times the graph on the wall and CPU clocks and records the result, which
 * decides the count of later graphs. run_on_threads starts and joins plain threads, and
 * parallel_for_all hands out indices on top of it. The governors and the idle meter are
 * function-local statics shared by the callers, so their state is guarded by mutexes.
 */
#include "threads.h"

#include "work_pool.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace velora {

namespace {

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The CPU quota of this process's cgroup (v2), 0 when none is set or it cannot be read.
int cgroup_cpus() {
    // The line "0::/a/b" names the v2 group /a/b, whose quota is read from
    // /sys/fs/cgroup/a/b/cpu.max. A missing file gives an empty text, which parses to 0.
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("0::", 0) != 0) continue;
        return cpus_of_cpu_max(read_text("/sys/fs/cgroup" + line.substr(3) + "/cpu.max"));
    }
    return 0;
}

double seconds_of(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The hardware threads, lowered to the CPUs of the affinity mask and to a cgroup quota (0: none).
int cpus_within(int quota) {
    // The standard library reports 0 when it cannot tell, which counts as one CPU here.
    const unsigned reported = std::thread::hardware_concurrency();
    int n = reported > 1 ? static_cast<int>(reported) : 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed call or an empty mask leaves the count as it is instead of pulling it down to 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = std::min(n, CPU_COUNT(&set));
    if (quota > 0) n = std::min(n, quota);
    return std::max(n, 1);
}

// hardware_concurrency() with the cgroup's quota read once: graph computations ask for it every time,
// and only the affinity mask is likely to change while the process runs.
int usable_cpus() {
    // A quota changed after the first call is not seen here, while hardware_concurrency() reads it
    // afresh each time.
    static const int quota = cgroup_cpus();
    return cpus_within(quota);
}

} // namespace

int cpus_of_cpu_max(const std::string &cpu_max) {
    std::istringstream in(cpu_max);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
    char *end = nullptr;
    const long long q = std::strtoll(quota.c_str(), &end, 10);
    // The whole word must be a number, so "50000x" is refused rather than read as 50000.
    if (end == quota.c_str() || *end != '\0' || q <= 0) return 0;
    // Rounding up turns "150000 100000" into 249999 / 100000 = 2, and a quota below one CPU still
    // gives 1.
    const long long cpus = (q + period - 1) / period;
    return cpus > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(cpus);
}

int hardware_concurrency() { return cpus_within(cgroup_cpus()); }

int default_n_threads(int requested) {
    int cap = hardware_concurrency();
    return (requested > 0 && requested < cap) ? requested : cap;
}

int configure_sched_n_threads(ggml_backend_sched_t sched, int n) {
    // More threads than CPUs only spin at the barriers waiting for each other.
    n = n < 1 ? std::min(usable_cpus(), 8) : std::min(n, usable_cpus());
    if (sched == nullptr) return n;
    int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        if (backend == nullptr) continue;
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
        if (reg == nullptr) continue;
        auto set_n_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (set_n_threads != nullptr) set_n_threads(backend, n);
    }
    return n;
}

ThreadGovernor::ThreadGovernor(int cpus, int max_threads)
    : cpus_(std::max(cpus, 1)), max_(std::max(max_threads, 1)), current_(max_) {}

int ThreadGovernor::max_threads() const { return max_; }

int ThreadGovernor::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

void ThreadGovernor::record(int n, double wall_s, double cpu_s, double now_s, double idle_cpus) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A graph that started before another caller's record changed the count is dropped, so one
    // stretch never mixes two counts. The negated comparisons also reject NaN.
    if (n != current_ || !(wall_s >= 0.0) || !(cpu_s >= 0.0)) return;
    wall_ += wall_s;
    cpu_ += cpu_s;
    if (wall_ < k_window) return;
    const double used = cpu_ / wall_; // CPUs the computations had on average
    wall_ = cpu_ = 0.0;
    const double share = used / n;
    if (share < 0.7 && n > 1) {
        // With n = 8, cpus_ = 8 and 5.5 CPUs used, the share is 0.69, others is 64 / 5.5 - 8 =
        // 3.6, and 8 - 3.6 rounds to 4 threads. The floor of 1e-3 keeps the division finite when
        // no CPU time was measured.
        const double others = n * static_cast<double>(cpus_) / std::max(used, 1e-3) - n;
        const long free_cpus = std::lround(cpus_ - others);
        current_ = static_cast<int>(std::max<long>(1, std::min<long>(free_cpus, n - 1)));
        // Only a failed blind try lengthens the wait: 0.25 s becomes 0.5, 1, 2 and then stays at
        // 4. A drop from a confirmed count waits the current time again.
        if (trying_) wait_ = std::min(wait_ * 2.0, k_longest_wait);
        trying_ = false;
        next_try_ = now_s + wait_;
        return;
    }
    if (share < 0.85) return;
    if (n < max_ && idle_cpus >= 0.0) {
        // Two threads with 2.6 idle CPUs go to 2 + 3 = 5, or to the maximum if that is lower. Less
        // than half an idle CPU rounds to 0 and leaves the count alone.
        const long idle = std::lround(idle_cpus);
        if (idle >= 1) current_ = static_cast<int>(std::min<long>(max_, n + idle));
        trying_ = false;
    } else if (n < max_ && trying_) {
        wait_ = k_first_wait; // the last raise held: go on faster
        current_ = std::min(max_, 2 * n);
    } else if (n < max_ && now_s >= next_try_) {
        current_ = n + 1;
        trying_ = true;
    } else if (trying_) {
        // Reached when the tried count is the maximum itself: it held, and there is nothing above
        // it to try.
        wait_ = k_first_wait;
        trying_ = false;
    }
}

double idle_ticks_of_proc_stat(const std::string &text, const cpu_set_t &cpus) {
    std::istringstream in(text);
    double total = 0.0;
    bool any = false;
    for (std::string line; std::getline(in, line);) {
        // The summary line "cpu ..." has no digit in fourth place and is skipped; adding it would
        // count the idle time twice.
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        long cpu = -1;
        double user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
        if (!(fields >> cpu >> user >> nice >> system >> idle)) continue;
        if (!(fields >> iowait)) iowait = 0;
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<int>(cpu), &cpus)) continue;
        total += idle + iowait;
        any = true;
    }
    return any ? total : -1.0;
}

double IdleCpuMeter::sample(double now_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls inside the window share the last estimate, so short graphs do not read /proc/stat each
    // time.
    if (last_s_ >= 0.0 && now_s - last_s_ < ThreadGovernor::k_window) return estimate_;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    std::ifstream in("/proc/stat");
    std::stringstream text;
    text << in.rdbuf();
    const long ticks_per_s = sysconf(_SC_CLK_TCK);
    const double ticks = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && ticks_per_s > 0
                             ? idle_ticks_of_proc_stat(text.str(), cpus)
                             : -1.0;
    if (ticks < 0.0) {
        // Dropping the last reading makes the next good one a new starting point, so no average
        // spans the gap.
        last_s_ = -1.0;
        return estimate_ = -1.0;
    }
    // At 100 ticks per second, 50 more idle ticks in 0.25 s mean 0.5 / 0.25 = 2 idle CPUs. The
    // first reading only sets the baseline and leaves the estimate negative.
    if (last_s_ >= 0.0)
        estimate_ = std::max(0.0, (ticks - last_idle_ticks_) / static_cast<double>(ticks_per_s) / (now_s - last_s_));
    last_s_ = now_s;
    last_idle_ticks_ = ticks;
    return estimate_;
}

ThreadGovernor &sched_thread_governor() { return sched_thread_governor(std::min(hardware_concurrency(), 8)); }

ThreadGovernor &sched_thread_governor(int max_threads) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<ThreadGovernor>> governors;
    max_threads = std::max(max_threads, 1);
    std::lock_guard<std::mutex> lock(mutex);
    // The map holds pointers and nothing is erased, so the returned reference stays valid after
    // the lock is gone.
    std::unique_ptr<ThreadGovernor> &g = governors[max_threads];
    if (g == nullptr) g = std::make_unique<ThreadGovernor>(hardware_concurrency(), max_threads);
    return *g;
}

ggml_status compute_sched_graph(ggml_backend_sched_t sched, ggml_cgraph *graph, int n_threads) {
    if (n_threads == 1) {
        configure_sched_n_threads(sched, 1);
        return ggml_backend_sched_graph_compute(sched, graph);
    }
    static IdleCpuMeter idle_meter;
    ThreadGovernor &governor =
        n_threads >= 1 ? sched_thread_governor(std::min(n_threads, usable_cpus())) : sched_thread_governor();
    const int n = governor.threads();
    configure_sched_n_threads(sched, n);
    // On one thread the heavy operations still spread, over the pool, whose parts wait for no one.
    FanOutScope fan_out(n == 1 ? governor.max_threads() : 1);
    // The CPU clock covers the whole process, so work that its other threads do meanwhile is
    // counted too.
    const double wall0 = seconds_of(CLOCK_MONOTONIC), cpu0 = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    const ggml_status st = ggml_backend_sched_graph_compute(sched, graph);
    const double wall1 = seconds_of(CLOCK_MONOTONIC), cpu1 = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    governor.record(n, wall1 - wall0, cpu1 - cpu0, wall1, idle_meter.sample(wall1));
    return st;
}

void run_on_threads(int n_workers, const std::function<void(int worker)> &body) {
    if (n_workers <= 1) {
        body(0);
        return;
    }
    // Every worker writes only its own slot, so the slots need no lock.
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n_workers));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n_workers - 1));
    std::exception_ptr start_error;
    // An exception that left a thread's function would end the process, so it is caught here and
    // carried over to the caller.
    auto guarded = [&](int worker) {
        try {
            body(worker);
        } catch (...) {
            errors[static_cast<size_t>(worker)] = std::current_exception();
        }
    };
    for (int k = 1; k < n_workers; ++k) {
        try {
            threads.emplace_back(guarded, k);
        } catch (...) {
            start_error = std::current_exception();
            break;
        }
    }
    if (!start_error) guarded(0);
    // The join comes before any rethrow, because destroying a std::thread that is still joinable
    // ends the process.
    for (auto &t : threads)
        t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const auto &e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

bool parallel_for_all(int n, int threads, const std::function<bool(int index)> &fn) {
    if (n < 1) return true;
    if (threads < 1) threads = hardware_concurrency();
    std::atomic<int> next{0};
    std::atomic<bool> all_true{true};
    run_on_threads(std::min(threads, n), [&](int) {
        for (;;) {
            int i = next.fetch_add(1);
            if (i >= n) break;
            // A false result does not stop the loop. Relaxed order is enough, since the joins make
            // the stores visible to the final load.
            if (!fn(i)) all_true.store(false, std::memory_order_relaxed);
        }
    });
    return all_true.load();
}

} // namespace velora
