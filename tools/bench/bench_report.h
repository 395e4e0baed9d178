// What the benchmarks here report beside their times, and the thread count of their arguments.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "threads.h"

namespace velora_bench {

// A benchmark argument's thread count: itself when positive, else every CPU this process may use.
inline int threads_or_all(int64_t requested) {
    return requested > 0 ? static_cast<int>(requested) : velora::hardware_concurrency();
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
