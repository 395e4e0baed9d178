// A process-wide pool of worker threads for jobs split into many small chunks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace velora {

// Jobs of many small chunks on persistent workers that sleep while there is no work. The calling
// thread takes chunks too, and a job ends when every chunk has run: a worker that has not woken up
// holds nothing, so a worker the kernel deschedules delays a job by at most the chunk it holds,
// where a barrier would wait for every thread. Posting a job, joining it and waking for it take no
// lock, so a thread descheduled at any moment holds up no one but its own chunk. Jobs of several
// callers run side by side, and a chunk may run a job of its own. Thread-safe.
class WorkPool {
  public:
    // Starts up to n_workers workers (fewer when threads cannot be started).
    explicit WorkPool(int n_workers);
    // Stops and joins the workers; no job may be running.
    ~WorkPool();
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    int workers() const { return static_cast<int>(threads_.size()); }

    // Calls fn(chunk) once for every chunk in [0, n_chunks) on the calling thread and on at most
    // `helpers` workers, and returns when every call has returned. The chunks are split into
    // helpers + 1 contiguous runs: the caller starts on the first, worker k on run k when it
    // joins, and whoever runs out takes the chunks left in the others. When a call throws, the
    // chunks not yet started are skipped and the first exception is rethrown once the running
    // calls have ended.
    template <class Fn> void run(int n_chunks, int helpers, Fn &&fn) {
        using F = std::remove_reference_t<Fn>;
        run_job(
            n_chunks, helpers, [](void *f, int chunk) { (*static_cast<F *>(f))(chunk); },
            const_cast<void *>(static_cast<const void *>(&fn)));
    }

    // The process's pool, started on first use with min(hardware concurrency, 8) - 1 workers and
    // never stopped.
    static WorkPool &shared();

  private:
    using ChunkFn = void (*)(void *fn, int chunk);
    struct Job;
    // Jobs that workers may join; when every place is taken, a caller runs its job alone.
    static constexpr size_t k_board_places = 32;

    void run_job(int n_chunks, int helpers, ChunkFn call, void *fn);
    void take_chunks(Job &job, int slot);
    Job *acquire_job();
    void release(Job *job);
    Job *join_open_job();
    void work(int slot);

    std::array<std::atomic<Job *>, k_board_places> board_{};
    std::atomic<uint64_t> post_order_{0}; // numbers the posted jobs: the newest is joined first
    std::atomic<uint32_t> posted_{0};     // jobs posted so far (modulo 2^32): what idle workers watch
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stop_{false};
    // Job records are reused and never freed while the pool lives: a worker may still look at one
    // after its job has ended.
    std::mutex records_mutex_;
    std::vector<std::unique_ptr<Job>> records_;
    std::vector<Job *> free_records_;
    std::vector<std::thread> threads_;
};

// The width (calling thread and pool workers) over which graph operations computed on one ggml
// thread may spread on this thread; 1 outside a FanOutScope.
int fan_out_width();

// Sets this thread's fan-out width for its lifetime; a width below 1 counts as 1.
class FanOutScope {
  public:
    explicit FanOutScope(int width);
    ~FanOutScope();
    FanOutScope(const FanOutScope &) = delete;
    FanOutScope &operator=(const FanOutScope &) = delete;

  private:
    int saved_;
};

} // namespace velora
