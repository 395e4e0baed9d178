#include "work_pool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>

#include "platform/thread_wait.h"
#include "threads.h"

namespace velora {

namespace {

thread_local int t_fan_out_width = 1;

// How long a caller whose chunks are all taken watches for the last ones to settle before it sleeps.
// The chunks of a product mostly end within this; a caller that sleeps gives up its CPU, and with
// two busy threads on it, waking takes a few milliseconds.
constexpr std::chrono::microseconds k_caller_watch{300};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() or the time is up.
template <class Done> void watch_briefly(Done done, std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; !done(); ++i) {
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= end) return;
        cpu_relax();
    }
}

} // namespace

// The record of a job. Records are reused and never freed while the pool lives, so a worker can
// always look at one it found on the board: it pins the record (refs above 0) before it reads
// anything else, and only a record nobody pins goes back to the free list.
//
// Workers do not spin: one that finds no open job sleeps until the next one is posted, so under load
// the pool's threads take no more CPU time than their chunks need, and a worker woken for a job soon
// gets its CPU. The caller, once the chunks are all taken, watches briefly for the last running ones
// and then sleeps until they have settled.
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
    uint64_t order = 0;               // when it was posted
    std::vector<Slot> slot;           // one per worker and the caller; the job uses slots_in_use()
    std::atomic<int> refs{0};         // the caller and the workers that pinned it; 0: a free record
    std::atomic<int> joined{0};       // workers that joined
    std::atomic<int> settled{0};      // chunks run or skipped
    std::atomic<uint32_t> done{0};    // 1 once every chunk has settled: what the caller sleeps on
    std::atomic<bool> waiting{false}; // the caller sleeps or is about to
    std::mutex error_mutex;
    std::exception_ptr error; // the first failure

    explicit Job(size_t max_slots) : slot(max_slots) {}

    // Readies a free record for a job of `chunks` chunks and `helper_count` helpers.
    void reset(int chunks, int helper_count, ChunkFn c, void *f, uint64_t posted_as) {
        n_chunks = chunks;
        helpers = helper_count;
        call = c;
        fn = f;
        order = posted_as;
        const int64_t n = static_cast<int64_t>(slots_in_use());
        for (int64_t k = 0; k < n; ++k) {
            Slot &s = slot[static_cast<size_t>(k)];
            s.next.store(static_cast<int>(k * chunks / n), std::memory_order_relaxed);
            s.end = static_cast<int>((k + 1) * chunks / n);
        }
        joined.store(0, std::memory_order_relaxed);
        settled.store(0, std::memory_order_relaxed);
        done.store(0, std::memory_order_relaxed);
        waiting.store(false, std::memory_order_relaxed);
        error = nullptr;
        refs.store(1, std::memory_order_release); // the caller's pin, after everything above
    }

    // The caller's slot and one per helper.
    size_t slots_in_use() const { return static_cast<size_t>(helpers) + 1; }

    // Pins the record unless it is free; whether it did.
    bool pin() {
        int r = refs.load();
        do
            if (r == 0) return false;
        while (!refs.compare_exchange_weak(r, r + 1));
        return true;
    }

    // The next chunk for the participant of slot `home` (beyond the slots: it starts at home
    // modulo their count), or -1 when every chunk has been claimed.
    int claim(int home) {
        const size_t n = slots_in_use();
        for (size_t i = 0; i < n; ++i) {
            Slot &s = slot[(static_cast<size_t>(home) + i) % n];
            if (s.next.load(std::memory_order_relaxed) >= s.end) continue;
            const int c = s.next.fetch_add(1, std::memory_order_relaxed);
            if (c < s.end) return c;
        }
        return -1;
    }

    bool unclaimed() const {
        for (size_t i = 0; i < slots_in_use(); ++i)
            if (slot[i].next.load(std::memory_order_relaxed) < slot[i].end) return true;
        return false;
    }

    // Claims every chunk not yet claimed; their count.
    int claim_rest() {
        int rest = 0;
        for (size_t i = 0; i < slots_in_use(); ++i)
            rest += std::max(0, slot[i].end - slot[i].next.exchange(slot[i].end, std::memory_order_relaxed));
        return rest;
    }

    // Counts chunks as settled; the one that settles the last wakes the caller.
    void settle(int chunks) {
        // The caller sets `waiting` before it looks at `done` for the last time, and this reads
        // `waiting` after setting `done` (both sequentially consistent): one of them sees the other.
        if (settled.fetch_add(chunks) + chunks != n_chunks) return;
        done.store(1);
        if (waiting.load()) platform::wake_waiters(done, 1);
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
    stop_.store(true);
    posted_.fetch_add(1);
    platform::wake_waiters(posted_, INT_MAX);
    for (std::thread &t : threads_)
        t.join();
}

WorkPool &WorkPool::shared() {
    // Never destroyed: jobs may still run while static objects are torn down at exit.
    static WorkPool *pool = new WorkPool(std::min(hardware_concurrency(), 8) - 1);
    return *pool;
}

WorkPool::Job *WorkPool::acquire_job() {
    std::lock_guard<std::mutex> lock(records_mutex_);
    if (free_records_.empty()) {
        records_.push_back(std::make_unique<Job>(threads_.size() + 1));
        return records_.back().get();
    }
    Job *job = free_records_.back();
    free_records_.pop_back();
    return job;
}

void WorkPool::release(Job *job) {
    if (job->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard<std::mutex> lock(records_mutex_);
    free_records_.push_back(job);
}

void WorkPool::take_chunks(Job &job, int slot) {
    for (int c; (c = job.claim(slot)) >= 0;) {
        int skipped = 0;
        try {
            job.call(job.fn, c);
        } catch (...) {
            std::lock_guard<std::mutex> lock(job.error_mutex);
            if (!job.error) job.error = std::current_exception();
            skipped = job.claim_rest();
        }
        job.settle(1 + skipped);
    }
}

WorkPool::Job *WorkPool::join_open_job() {
    for (;;) {
        // The newest open job first: a chunk that runs a job of its own waits for that one.
        Job *best = nullptr;
        for (std::atomic<Job *> &place : board_) {
            Job *job = place.load();
            if (job == nullptr || !job->pin()) continue;
            const bool open = job->joined.load(std::memory_order_relaxed) < job->helpers && job->unclaimed();
            if (!open || (best != nullptr && job->order < best->order)) {
                release(job);
                continue;
            }
            if (best != nullptr) release(best);
            best = job;
        }
        if (best == nullptr) return nullptr;
        if (best->joined.fetch_add(1, std::memory_order_relaxed) < best->helpers) return best;
        release(best); // it filled up meanwhile: look again
    }
}

void WorkPool::work(int slot) {
    for (;;) {
        const uint32_t seen = posted_.load();
        if (stop_.load()) return;
        if (Job *job = join_open_job()) {
            take_chunks(*job, slot);
            release(job);
            continue;
        }
        // The caller posts (board, then posted_) before it reads sleepers_; this counts itself
        // before it reads posted_ again: either the caller wakes it or it sees the new job.
        sleepers_.fetch_add(1);
        if (posted_.load() == seen && !stop_.load()) platform::wait_while_equal(posted_, seen);
        sleepers_.fetch_sub(1);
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
    Job *job = acquire_job();
    job->reset(n_chunks, helpers, call, fn, post_order_.fetch_add(1, std::memory_order_relaxed));
    std::atomic<Job *> *place = nullptr;
    for (std::atomic<Job *> &p : board_) {
        Job *empty = nullptr;
        if (p.compare_exchange_strong(empty, job)) {
            place = &p;
            break;
        }
    }
    if (place != nullptr) { // else the board is full, and the caller runs every chunk
        posted_.fetch_add(1);
        if (sleepers_.load() > 0) platform::wake_waiters(posted_, helpers);
    }
    take_chunks(*job, 0);
    if (place != nullptr) place->store(nullptr); // no worker joins from here on
    watch_briefly([job] { return job->done.load(std::memory_order_relaxed) != 0; }, k_caller_watch);
    job->waiting.store(true);
    while (job->done.load() == 0)
        platform::wait_while_equal(job->done, 0);
    const std::exception_ptr error = job->error;
    release(job);
    if (error) std::rethrow_exception(error);
}

int fan_out_width() { return t_fan_out_width; }

FanOutScope::FanOutScope(int width) : saved_(t_fan_out_width) { t_fan_out_width = std::max(width, 1); }

FanOutScope::~FanOutScope() { t_fan_out_width = saved_; }

} // namespace velora
