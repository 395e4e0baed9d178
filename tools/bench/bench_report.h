// What the benchmarks here report beside their times, and the thread counts of their arguments.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "threads.h"

namespace velora_bench {

// A benchmark argument's thread count: itself when positive, else every CPU this process may use.
inline int threads_or_all(int64_t requested) {
    return requested > 0 ? static_cast<int>(requested) : velora::hardware_concurrency();
}

// The thread counts a benchmark is registered for: the comma-separated list in VELORA_BENCH_THREADS
// (0 stands for every usable core) when it is set, else `defaults`. A malformed list ends the program
// with a message, before any benchmark runs.
inline std::vector<int64_t> thread_counts(std::vector<int64_t> defaults) {
    const char *list = std::getenv("VELORA_BENCH_THREADS");
    if (list == nullptr || *list == '\0') return defaults;
    std::vector<int64_t> counts;
    for (const char *p = list; *p != '\0';) {
        char *end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 0 || n > 1024 || (*end != ',' && *end != '\0')) {
            std::fprintf(stderr, "VELORA_BENCH_THREADS: expected thread counts such as \"1,8\", got \"%s\"\n", list);
            std::exit(2);
        }
        counts.push_back(n);
        p = *end == ',' ? end + 1 : end;
    }
    return counts;
}

// Registration over the "threads" argument of thread_counts({1, 0}) (one thread and every usable
// core), in milliseconds of real time or of the time the benchmark reports itself:
// BENCHMARK(f)->Apply(velora_bench::over_threads_real_time)->Iterations(n).
inline void over_threads_real_time(benchmark::internal::Benchmark *b) {
    b->ArgNames({"threads"})->ArgsProduct({thread_counts({1, 0})})->Unit(benchmark::kMillisecond)->UseRealTime();
}
inline void over_threads_manual_time(benchmark::internal::Benchmark *b) {
    b->ArgNames({"threads"})->ArgsProduct({thread_counts({1, 0})})->Unit(benchmark::kMillisecond)->UseManualTime();
}

// The same over one thread and every usable core whatever VELORA_BENCH_THREADS says (the runs
// over real recordings, whose model is fixed).
inline void over_one_and_all_threads(benchmark::internal::Benchmark *b) {
    b->ArgNames({"threads"})->Args({1})->Args({0})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The counters "threads", "peak_rss_MiB" (the process's peak resident memory) and, for a non-empty
// model_file, "file_MiB".
inline void report_threads_and_memory(benchmark::State &state, int threads, const std::string &model_file = {}) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["threads"] = threads;
    state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0; // ru_maxrss is in KiB
    if (model_file.empty()) return;
    struct stat st {};
    stat(model_file.c_str(), &st);
    state.counters["file_MiB"] = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
}

} // namespace velora_bench
