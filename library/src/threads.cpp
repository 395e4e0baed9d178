#include "threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace velora {

int hardware_concurrency() {
    unsigned n = std::thread::hardware_concurrency();
    return n > 1 ? static_cast<int>(n) : 1;
}

int default_n_threads(int requested) {
    int cap = hardware_concurrency();
    return (requested > 0 && requested < cap) ? requested : cap;
}

int configure_sched_n_threads(ggml_backend_sched_t sched, int n) {
    if (n < 1) n = std::min(hardware_concurrency(), 8);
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

void run_on_threads(int n_workers, const std::function<void(int worker)> &body) {
    if (n_workers <= 1) {
        body(0);
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n_workers));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n_workers - 1));
    std::exception_ptr start_error;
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
            if (!fn(i)) all_true.store(false, std::memory_order_relaxed);
        }
    });
    return all_true.load();
}

} // namespace velora
