/*
 * Allocates a graph and logs each backend buffer whose size differs from the one last recorded for
 * that scheduler. The sizes sit in one map shared by all threads under a mutex and keyed by the
 * scheduler handle. forget_sched_sizes has to be called when a scheduler is freed, or a new one at
 * the same address would inherit its sizes.
 */
#include "sched_graph.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log.h"

namespace velora {
namespace {

std::mutex t_scratch_mutex;
// Holds the last size seen per backend, in scheduler order; it follows a shrinking buffer down as
// well.
std::unordered_map<ggml_backend_sched_t, std::vector<size_t>> t_scratch_high_water;

} // namespace

namespace detail {

void forget_sched_sizes(ggml_backend_sched_t sched) {
    std::lock_guard<std::mutex> lock(t_scratch_mutex);
    t_scratch_high_water.erase(sched);
}

} // namespace detail

bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph *graph, const char *tag, int site, long long extent) {
    if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;

    // Changes are collected under the lock and logged after it, so a log callback never runs locked.
    std::vector<std::pair<std::string, size_t>> risen;
    {
        std::lock_guard<std::mutex> lock(t_scratch_mutex);
        std::vector<size_t> &seen = t_scratch_high_water[sched];
        const int n = ggml_backend_sched_get_n_backends(sched);
        // SIZE_MAX stands for "not seen yet", so the first allocation logs each backend, even one
        // of size 0.
        if (seen.size() != static_cast<size_t>(n)) seen.assign(static_cast<size_t>(n), SIZE_MAX);
        for (int i = 0; i < n; ++i) {
            ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
            const size_t size = ggml_backend_sched_get_buffer_size(sched, backend);
            if (size == seen[static_cast<size_t>(i)]) continue;
            seen[static_cast<size_t>(i)] = size;
            risen.emplace_back(ggml_backend_name(backend), size);
        }
    }
    for (const auto &r : risen) {
        // Decimal megabytes: 12,345,678 bytes print as 12.3 MB.
        const double mb = static_cast<double>(r.second) / 1000000.0;
        if (extent < 0)
            log_msg(VELORA_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB", tag, site, r.first.c_str(), mb);
        else
            log_msg(VELORA_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", tag, site, r.first.c_str(), mb,
                    extent);
    }
    return true;
}

} // namespace velora
