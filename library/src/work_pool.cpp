#include "work_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "threads.h"

namespace velora {

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker watches for the next job before it sleeps (the operations of one graph
// follow each other within microseconds), and how long a caller watches for its job's last parts:
// a caller that sleeps waits for the kernel to run it again, which under load takes milliseconds.
constexpr std::chrono::microseconds k_worker_spin{30};
constexpr std::chrono::microseconds k_caller_spin{2000};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() or the time is up.
template <class Done> void spin_until(Done done, std::chrono::microseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    for (int i = 0;; ++i) {
        if (done()) return;
        if ((i & 63) == 63 && Clock::now() >= end) return;
        cpu_relax();
    }
}

thread_local int t_fan_out_width = 1;

} // namespace

struct WorkPool::Job {
    int n_chunks = 0;
    int helpers = 0;
    ChunkFn call = nullptr;
    void *fn = nullptr;
    std::atomic<int> next{0};
    std::atomic<int> users{0}; // workers taking chunks; changed with the pool's mutex held
    bool waiting = false;      // the caller sleeps until users is 0
    std::exception_ptr error;  // the first failure, with the pool's mutex held
    std::condition_variable done;
};

WorkPool::WorkPool(int n_workers) {
    threads_.reserve(static_cast<size_t>(std::max(n_workers, 0)));
    for (int i = 0; i < n_workers; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (...) {
            break; // fewer workers: jobs only get less help
        }
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        posted_.fetch_add(1);
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

WorkPool &WorkPool::shared() {
    // Never destroyed: jobs may still run while static objects are torn down at exit.
    static WorkPool *pool = new WorkPool(std::min(hardware_concurrency(), 8) - 1);
    return *pool;
}

void WorkPool::take_chunks(Job &job) {
    for (int c; (c = job.next.fetch_add(1, std::memory_order_relaxed)) < job.n_chunks;) {
        try {
            job.call(job.fn, c);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!job.error) job.error = std::current_exception();
            job.next.store(job.n_chunks, std::memory_order_relaxed);
        }
    }
}

WorkPool::Job *WorkPool::open_job() const {
    // The newest first: a chunk that runs a job of its own waits for that one.
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
        Job *job = *it;
        if (job->next.load(std::memory_order_relaxed) < job->n_chunks &&
            job->users.load(std::memory_order_relaxed) < job->helpers)
            return job;
    }
    return nullptr;
}

void WorkPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Job *job = open_job();
        if (job == nullptr) {
            if (stop_) return;
            const uint64_t seen = posted_.load();
            lock.unlock();
            spin_until([&] { return posted_.load(std::memory_order_relaxed) != seen; }, k_worker_spin);
            lock.lock();
            if (posted_.load() == seen && !stop_) {
                ++sleepers_;
                wake_.wait(lock, [&] { return stop_ || posted_.load() != seen; });
                --sleepers_;
            }
            continue;
        }
        // Each worker that joins wakes the next one the job has room for: the caller wakes one only.
        const bool more = job->users.fetch_add(1) + 1 < job->helpers && sleepers_ > 0;
        lock.unlock();
        if (more) wake_.notify_one();
        take_chunks(*job);
        lock.lock();
        if (job->users.fetch_sub(1) == 1 && job->waiting) job->done.notify_one();
    }
}

void WorkPool::run_job(int n_chunks, int helpers, ChunkFn call, void *fn) {
    if (n_chunks <= 0) return;
    helpers = std::min({helpers, workers(), n_chunks - 1});
    if (helpers <= 0) {
        for (int c = 0; c < n_chunks; ++c)
            call(fn, c);
        return;
    }
    Job job;
    job.n_chunks = n_chunks;
    job.helpers = helpers;
    job.call = call;
    job.fn = fn;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(&job);
        posted_.fetch_add(1);
        wake = sleepers_ > 0;
    }
    if (wake) wake_.notify_one();
    take_chunks(job);
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job)); // no worker joins from here on
    if (job.users.load() > 0) {
        lock.unlock();
        spin_until([&] { return job.users.load(std::memory_order_acquire) == 0; }, k_caller_spin);
        lock.lock();
        job.waiting = true;
        job.done.wait(lock, [&] { return job.users.load() == 0; });
    }
    const std::exception_ptr error = job.error;
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

int fan_out_width() { return t_fan_out_width; }

FanOutScope::FanOutScope(int width) : saved_(t_fan_out_width) { t_fan_out_width = std::max(width, 1); }

FanOutScope::~FanOutScope() { t_fan_out_width = saved_; }

} // namespace velora
