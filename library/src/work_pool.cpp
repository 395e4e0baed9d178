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
// While a fan-out scope is open, and this long after the last one closed, idle workers keep watching:
// the graphs of a decoder follow each other after a little host work.
constexpr std::chrono::microseconds k_linger{2000};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() or the time is up.
template <class Done> void spin_until(Done done, Clock::duration limit) {
    const Clock::time_point end = Clock::now() + limit;
    for (int i = 0;; ++i) {
        if (done()) return;
        if ((i & 63) == 63 && Clock::now() >= end) return;
        cpu_relax();
    }
}

thread_local int t_fan_out_width = 1;

// Threads inside a fan-out scope wider than 1, and when the last one closed.
std::atomic<int> g_wide_scopes{0};
std::atomic<Clock::rep> g_last_scope_end{0};

bool scopes_active() {
    if (g_wide_scopes.load(std::memory_order_relaxed) > 0) return true;
    const Clock::rep since = Clock::now().time_since_epoch().count() - g_last_scope_end.load(std::memory_order_relaxed);
    return since < std::chrono::duration_cast<Clock::duration>(k_linger).count();
}

} // namespace

// A job lives on the heap while anyone holds it: its caller, and each worker that joined it. A worker
// that joined after the last chunk was taken leaves without touching the caller's function, so the
// caller returns once every chunk has settled (run, or skipped after a failure), without waiting for
// such a worker to be run again.
//
// The chunks are dealt out in contiguous runs, one per participant slot (the caller's is slot 0,
// worker k's slot k). A participant takes the chunks of its own slot first and then those left in
// the others, so an operation that runs again and again (a decoder's products, step after step)
// reads the same rows of its weights on the same thread, from that thread's caches.
struct WorkPool::Job {
    struct alignas(64) Slot {
        std::atomic<int> next{0};
        int end = 0;
    };
    int n_chunks = 0;
    int helpers = 0;
    ChunkFn call = nullptr;
    void *fn = nullptr;
    std::vector<Slot> slots;
    std::atomic<int> settled{0};      // chunks run or skipped
    std::atomic<int> refs{1};         // the caller and the workers that joined
    int joined = 0;                   // workers that joined, with the pool's mutex held
    std::atomic<bool> waiting{false}; // the caller sleeps until every chunk has settled
    std::exception_ptr error;         // the first failure, with the pool's mutex held
    std::condition_variable done;

    Job(int chunks, int helper_count, ChunkFn c, void *f)
        : n_chunks(chunks), helpers(helper_count), call(c), fn(f), slots(static_cast<size_t>(helper_count) + 1) {
        const int64_t n = static_cast<int64_t>(slots.size());
        for (int64_t k = 0; k < n; ++k) {
            Slot &slot = slots[static_cast<size_t>(k)];
            slot.next.store(static_cast<int>(k * chunks / n), std::memory_order_relaxed);
            slot.end = static_cast<int>((k + 1) * chunks / n);
        }
    }

    // The next chunk for the participant of slot `home` (beyond the slots: it starts at home
    // modulo their count), or -1 when every chunk has been claimed.
    int claim(int home) {
        const size_t n = slots.size();
        for (size_t i = 0; i < n; ++i) {
            Slot &slot = slots[(static_cast<size_t>(home) + i) % n];
            if (slot.next.load(std::memory_order_relaxed) >= slot.end) continue;
            const int c = slot.next.fetch_add(1, std::memory_order_relaxed);
            if (c < slot.end) return c;
        }
        return -1;
    }

    bool unclaimed() const {
        for (const Slot &slot : slots)
            if (slot.next.load(std::memory_order_relaxed) < slot.end) return true;
        return false;
    }

    // Claims every chunk not yet claimed; their count.
    int claim_rest() {
        int rest = 0;
        for (Slot &slot : slots)
            rest += std::max(0, slot.end - slot.next.exchange(slot.end, std::memory_order_relaxed));
        return rest;
    }
};

WorkPool::WorkPool(int n_workers) {
    threads_.reserve(static_cast<size_t>(std::max(n_workers, 0)));
    for (int i = 0; i < n_workers; ++i) {
        try {
            threads_.emplace_back([this, i] { work(i + 1); });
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

void WorkPool::settle(Job &job, int chunks) {
    // The caller sets `waiting` before it looks at `settled` for the last time, and this reads
    // `waiting` after adding to `settled` (both sequentially consistent): one of them sees the other.
    if (job.settled.fetch_add(chunks) + chunks != job.n_chunks || !job.waiting.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    job.done.notify_one();
}

void WorkPool::release(Job *job) {
    if (job->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete job;
}

void WorkPool::take_chunks(Job &job, int slot) {
    for (int c; (c = job.claim(slot)) >= 0;) {
        int skipped = 0;
        try {
            job.call(job.fn, c);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!job.error) job.error = std::current_exception();
            skipped = job.claim_rest();
        }
        settle(job, 1 + skipped);
    }
}

WorkPool::Job *WorkPool::open_job() const {
    // The newest first: a chunk that runs a job of its own waits for that one.
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
        Job *job = *it;
        if (job->joined < job->helpers && job->unclaimed()) return job;
    }
    return nullptr;
}

void WorkPool::work(int slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Job *job = open_job();
        if (job == nullptr) {
            if (stop_) return;
            const uint64_t seen = posted_.load();
            lock.unlock();
            const auto job_posted = [&] { return posted_.load(std::memory_order_relaxed) != seen; };
            do
                spin_until(job_posted, k_worker_spin);
            while (!job_posted() && scopes_active());
            lock.lock();
            if (posted_.load() == seen && !stop_) {
                ++sleepers_;
                wake_.wait(lock, [&] { return stop_ || posted_.load() != seen; });
                --sleepers_;
            }
            continue;
        }
        // Each worker that joins wakes the next one the job has room for: the caller wakes one only.
        const bool more = ++job->joined < job->helpers && sleepers_ > 0;
        job->refs.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        if (more) wake_.notify_one();
        take_chunks(*job, slot);
        release(job);
        lock.lock();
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
    Job *job = new Job(n_chunks, helpers, call, fn);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job);
        posted_.fetch_add(1);
        wake = sleepers_ > 0;
    }
    if (wake) wake_.notify_one();
    take_chunks(*job, 0);
    auto all_settled = [job] { return job->settled.load() == job->n_chunks; };
    if (!all_settled()) spin_until(all_settled, k_caller_spin);
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job)); // no worker joins from here on
    if (!all_settled()) {
        job->waiting = true;
        job->done.wait(lock, all_settled);
    }
    const std::exception_ptr error = job->error;
    lock.unlock();
    release(job);
    if (error) std::rethrow_exception(error);
}

int fan_out_width() { return t_fan_out_width; }

FanOutScope::FanOutScope(int width) : saved_(t_fan_out_width) {
    t_fan_out_width = std::max(width, 1);
    if (t_fan_out_width > 1) g_wide_scopes.fetch_add(1, std::memory_order_relaxed);
}

FanOutScope::~FanOutScope() {
    if (t_fan_out_width > 1) {
        g_last_scope_end.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        g_wide_scopes.fetch_sub(1, std::memory_order_relaxed);
    }
    t_fan_out_width = saved_;
}

} // namespace velora
