// The work pool: every chunk once, jobs the caller finishes alone, failures, nested and concurrent
// jobs (more of them than it posts), a worker's own chunks first; the fan-out width of a thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "work_pool.h"

namespace {

using velora::WorkPool;

TEST(WorkPool, EveryChunkRunsExactlyOnce) {
    const struct {
        int workers, chunks, helpers;
    } cases[] = {
        {3, 0, 3},    // nothing to do
        {3, 1, 3},    // one chunk: the caller alone
        {0, 50, 4},   // no workers at all
        {3, 7, 0},    // no help asked for
        {3, 1000, 3}, // many more chunks than participants
        {2, 100, 9},  // more help asked for than there are workers
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.chunks << " chunks, " << c.helpers
                                        << " helpers");
        WorkPool pool(c.workers);
        EXPECT_EQ(pool.workers(), c.workers);
        for (int round = 0; round < 3; ++round) {
            std::vector<std::atomic<int>> runs(static_cast<size_t>(c.chunks));
            pool.run(c.chunks, c.helpers, [&](int chunk) { runs[static_cast<size_t>(chunk)].fetch_add(1); });
            for (int i = 0; i < c.chunks; ++i)
                ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "chunk " << i << ", round " << round;
        }
    }
}

TEST(WorkPool, CallerFinishesAJobWhoseWorkersAreAllBusy) {
    WorkPool pool(2);
    std::atomic<bool> release{false};
    std::atomic<int> blocked{0};
    // Job A keeps both workers (and its own caller) inside chunks until released.
    std::thread a([&] {
        pool.run(3, 2, [&](int) {
            blocked.fetch_add(1);
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (blocked.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // No worker can help job B: its caller runs every chunk.
    std::vector<int> runs(64, 0);
    std::vector<std::thread::id> by(64);
    pool.run(64, 2, [&](int chunk) {
        ++runs[static_cast<size_t>(chunk)];
        by[static_cast<size_t>(chunk)] = std::this_thread::get_id();
    });
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i], 1) << i;
        EXPECT_EQ(by[i], std::this_thread::get_id()) << i;
    }
    release = true;
    a.join();
}

TEST(WorkPool, FailureSkipsTheRestAndIsRethrownAfterTheRunningChunks) {
    WorkPool pool(3);
    const int n = 2000;
    std::vector<std::atomic<int>> runs(n);
    std::atomic<int> running{0};
    EXPECT_THROW(pool.run(n, 3,
                          [&](int chunk) {
                              running.fetch_add(1);
                              runs[static_cast<size_t>(chunk)].fetch_add(1);
                              if (chunk == 5) {
                                  running.fetch_sub(1);
                                  throw std::runtime_error("chunk 5");
                              }
                              std::this_thread::sleep_for(std::chrono::microseconds(50));
                              running.fetch_sub(1);
                          }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0); // every call had returned before run did
    int done = 0;
    for (auto &r : runs) {
        EXPECT_LE(r.load(), 1);
        done += r.load();
    }
    EXPECT_LT(done, n); // the chunks not yet started were skipped
    // The pool goes on working.
    std::atomic<int> count{0};
    pool.run(100, 3, [&](int) { count.fetch_add(1); });
    EXPECT_EQ(count.load(), 100);
}

TEST(WorkPool, NestedAndConcurrentJobsAllFinish) {
    WorkPool pool(3);
    const int outer = 16, inner = 40;
    std::vector<std::atomic<int>> runs(static_cast<size_t>(2 * outer * inner));
    // Two callers at once, each chunk of theirs running a job of its own.
    auto job = [&](int base) {
        pool.run(outer, 3, [&](int o) {
            pool.run(inner, 3, [&](int i) { runs[static_cast<size_t>(base + o * inner + i)].fetch_add(1); });
        });
    };
    std::thread second(job, outer * inner);
    job(0);
    second.join();
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << i;
}

// More callers at once than the pool posts jobs for: the callers left out run their jobs alone, and
// every job still ends with each chunk run once. Each caller stays in its first chunk until every
// caller has started, so nearly all the jobs are open at the same moment.
TEST(WorkPool, MoreConcurrentJobsThanThePoolPostsAllFinish) {
    WorkPool pool(3);
    const int callers = 48, chunks = 64;
    std::vector<std::atomic<int>> runs(static_cast<size_t>(callers * chunks));
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < callers; ++k)
        threads.emplace_back([&, k] {
            started.fetch_add(1);
            pool.run(chunks, 3, [&](int c) {
                if (c == 0) {
                    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (started.load() < callers && std::chrono::steady_clock::now() < give_up)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                runs[static_cast<size_t>(k * chunks + c)].fetch_add(1);
            });
        });
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << "caller " << i / chunks << ", chunk " << i % chunks;
}

// Jobs of two chunks with more help asked for than there is work: workers keep joining jobs whose
// chunks are all taken, and whose caller may have returned. Each job ends with both chunks run once
// (a job record reused while a late worker still held it would show as a chunk run twice or never).
TEST(WorkPool, LateWorkersNeverDelayOrOutliveTheirJob) {
    WorkPool pool(3);
    for (int round = 0; round < 20000; ++round) {
        int runs[2] = {0, 0};
        pool.run(2, 3, [&](int chunk) { ++runs[chunk]; });
        ASSERT_EQ(runs[0], 1) << round;
        ASSERT_EQ(runs[1], 1) << round;
    }
}

// Four chunks, the caller and one worker: the caller's slot holds chunks 0 and 1, the worker's 2 and 3.
// The caller stays in chunk 0 until the worker has started a chunk, which must be the first of its
// own slot, not the next one in order.
TEST(WorkPool, AWorkerStartsWithTheChunksOfItsOwnSlot) {
    WorkPool pool(1);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> first_of_worker{-1};
    bool worker_came = false;
    pool.run(4, 1, [&](int chunk) {
        if (std::this_thread::get_id() != caller) {
            int none = -1;
            first_of_worker.compare_exchange_strong(none, chunk);
            return;
        }
        if (chunk != 0) return;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (first_of_worker.load() < 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        worker_came = first_of_worker.load() >= 0;
    });
    ASSERT_TRUE(worker_came) << "the worker never joined the job";
    EXPECT_EQ(first_of_worker.load(), 2);
}

TEST(FanOutWidth, OneOutsideAScopeAndRestoredAfterIt) {
    EXPECT_EQ(velora::fan_out_width(), 1);
    {
        velora::FanOutScope outer(6);
        EXPECT_EQ(velora::fan_out_width(), 6);
        {
            velora::FanOutScope inner(0);
            EXPECT_EQ(velora::fan_out_width(), 1);
        }
        EXPECT_EQ(velora::fan_out_width(), 6);
        // Another thread has a width of its own.
        int other = 0;
        std::thread([&] { other = velora::fan_out_width(); }).join();
        EXPECT_EQ(other, 1);
    }
    EXPECT_EQ(velora::fan_out_width(), 1);
}

} // namespace
