// Thread counts, the worker runner and the parallel loop; scheduler thread counts on a real CPU
// scheduler.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "threads.h"
#include "work_pool.h"

namespace {

// The CPUs this process may run on (the affinity mask; the test runs under no CPU quota).
int cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const unsigned hw = std::thread::hardware_concurrency();
    return std::max(1, std::min(CPU_COUNT(&set), hw > 0 ? static_cast<int>(hw) : CPU_COUNT(&set)));
}

// Pins the calling thread to its first allowed CPU for the object's lifetime.
class OneCpu {
  public:
    OneCpu() {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &one);
                break;
            }
        }
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

TEST(DefaultThreads, CountTheCpusOfTheAffinityMask) {
    {
        OneCpu one;
        ASSERT_TRUE(one.pinned());
        EXPECT_EQ(velora::hardware_concurrency(), 1);
        EXPECT_EQ(velora::default_n_threads(4), 1);
        EXPECT_EQ(velora::configure_sched_n_threads(nullptr, 0), 1);
        // A given count above the CPUs would only spin at the barriers.
        EXPECT_EQ(velora::configure_sched_n_threads(nullptr, 4), 1);
    }
    EXPECT_EQ(velora::hardware_concurrency(), cores());
    EXPECT_EQ(velora::configure_sched_n_threads(nullptr, cores() + 5), cores());
}

TEST(DefaultThreads, CpuQuotaOfTheCgroup) {
    const struct {
        const char *text;
        int cpus;
    } cases[] = {
        {"max 100000", 0}, {"100000 100000", 1}, {"150000 100000", 2}, {"50000 100000", 1}, {"800000 100000", 8},
        {"", 0},           {"garbage", 0},       {"-5 100000", 0},     {"100000 0", 0},     {"12x 100000", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(velora::cpus_of_cpu_max(c.text), c.cpus) << c.text;
}

TEST(DefaultThreads, RequestBelowTheCoreCountElseTheCores) {
    const int hw = cores();
    EXPECT_EQ(velora::hardware_concurrency(), hw);
    EXPECT_EQ(velora::default_n_threads(0), hw);
    EXPECT_EQ(velora::default_n_threads(-3), hw);
    EXPECT_EQ(velora::default_n_threads(hw), hw);
    EXPECT_EQ(velora::default_n_threads(hw + 5), hw);
    if (hw > 2) {
        EXPECT_EQ(velora::default_n_threads(2), 2);
    }
    if (hw > 1) {
        EXPECT_EQ(velora::default_n_threads(1), 1);
    }
}

// Waits until `count` callers are inside at the same time (so that they must be distinct threads).
class Rendezvous {
  public:
    explicit Rendezvous(int count) : count_(count) {}
    bool arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++arrived_ >= count_) cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
    int arrived_ = 0;
};

TEST(RunOnThreads, EveryWorkerOnceWorkerZeroOnTheCaller) {
    for (int workers : {1, 2, 5}) {
        std::mutex mutex;
        std::vector<int> seen;
        std::thread::id worker0_thread;
        std::set<std::thread::id> threads;
        Rendezvous all(workers);
        velora::run_on_threads(workers, [&](int w) {
            EXPECT_TRUE(all.arrive());
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(w);
            threads.insert(std::this_thread::get_id());
            if (w == 0) worker0_thread = std::this_thread::get_id();
        });
        std::sort(seen.begin(), seen.end());
        std::vector<int> expected(static_cast<size_t>(workers));
        for (int i = 0; i < workers; ++i)
            expected[static_cast<size_t>(i)] = i;
        EXPECT_EQ(seen, expected) << workers;
        EXPECT_EQ(threads.size(), static_cast<size_t>(workers));
        EXPECT_EQ(worker0_thread, std::this_thread::get_id());
    }
}

TEST(RunOnThreads, LowestNumberedWorkerExceptionWinsAfterAllJoin) {
    std::atomic<int> finished{0};
    std::atomic<bool> worker2_threw{false};
    try {
        velora::run_on_threads(4, [&](int w) {
            if (w == 2) {
                worker2_threw = true;
                throw std::runtime_error("worker 2");
            }
            if (w == 1) {
                while (!worker2_threw)
                    std::this_thread::yield(); // worker 2 fails first
                throw std::runtime_error("worker 1");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "worker 1");
    }
    EXPECT_EQ(finished.load(), 2); // workers 0 and 3 ran to the end before the rethrow
}

TEST(RunOnThreads, SingleWorkerExceptionPropagatesUnchanged) {
    struct Custom {
        int code;
    };
    try {
        velora::run_on_threads(1, [](int) { throw Custom{42}; });
        FAIL() << "no exception";
    } catch (const Custom &c) {
        EXPECT_EQ(c.code, 42);
    }
}

TEST(ParallelForAll, EmptyRangeCallsNothing) {
    std::atomic<int> calls{0};
    for (int n : {0, -2}) {
        EXPECT_TRUE(velora::parallel_for_all(n, 4, [&](int) {
            ++calls;
            return false;
        }));
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(ParallelForAll, EveryIndexOnceAndFalseAfterAllCalls) {
    struct Case {
        int n, threads, false_at;
    };
    const Case cases[] = {{1, 1, -1}, {50, 1, 7}, {50, 4, -1}, {50, 4, 0}, {50, 4, 49}, {7, 0, 3}, {3, 8, -1}};
    for (const Case &c : cases) {
        std::vector<std::atomic<int>> hits(static_cast<size_t>(c.n));
        for (auto &h : hits)
            h = 0;
        const bool result = velora::parallel_for_all(c.n, c.threads, [&](int i) {
            ++hits[static_cast<size_t>(i)];
            return i != c.false_at;
        });
        EXPECT_EQ(result, c.false_at < 0) << c.n << "/" << c.threads;
        for (int i = 0; i < c.n; ++i)
            EXPECT_EQ(hits[static_cast<size_t>(i)].load(), 1) << i;
    }
}

TEST(ParallelForAll, WorkerCountIsTheSmallerOfThreadsAndItems) {
    // n = 3 with 8 threads: three workers, the caller among them, each blocked until all three run.
    Rendezvous all(3);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    EXPECT_TRUE(velora::parallel_for_all(3, 8, [&](int) {
        bool met = all.arrive();
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        return met;
    }));
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);

    // One thread: everything on the caller.
    std::set<std::thread::id> single;
    velora::parallel_for_all(20, 1, [&](int) {
        single.insert(std::this_thread::get_id());
        return true;
    });
    EXPECT_EQ(single, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ParallelForAll, ExceptionEndsOneWorkerOthersFinishTheRange) {
    std::vector<std::atomic<int>> hits(64);
    for (auto &h : hits)
        h = 0;
    try {
        velora::parallel_for_all(64, 4, [&](int i) {
            ++hits[static_cast<size_t>(i)];
            if (i == 5) throw std::invalid_argument("bad item");
            return true;
        });
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "bad item");
    }
    for (size_t i = 0; i < hits.size(); ++i)
        EXPECT_EQ(hits[i].load(), 1) << i;

    // On one worker the exception stops the loop at once.
    int calls = 0;
    EXPECT_THROW(velora::parallel_for_all(10, 1,
                                          [&](int i) -> bool {
                                              ++calls;
                                              if (i == 2) throw std::out_of_range("stop");
                                              return true;
                                          }),
                 std::out_of_range);
    EXPECT_EQ(calls, 3);
}

// A custom op that records how many threads the CPU backend splits it over.
void record_nth(ggml_tensor *dst, const ggml_tensor *, int ith, int nth, void *userdata) {
    if (ith == 0) static_cast<std::atomic<int> *>(userdata)->store(nth);
}

// A graph of one custom op over a zeroed input, allocated on `sched`.
struct OneOpGraph {
    ggml_context *ctx = nullptr;
    ggml_cgraph *graph = nullptr;

    OneOpGraph(ggml_backend_sched_t sched, ggml_custom1_op_t op, void *userdata) {
        ggml_init_params params = {ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(params);
        ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
        ggml_set_input(a);
        ggml_tensor *out = ggml_map_custom1(ctx, a, op, GGML_N_TASKS_MAX, userdata);
        ggml_set_output(out);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
        std::vector<float> zeros(64, 0.0f);
        ggml_backend_tensor_set(a, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    ~OneOpGraph() { ggml_free(ctx); }
    OneOpGraph(const OneOpGraph &) = delete;
    OneOpGraph &operator=(const OneOpGraph &) = delete;
};

int threads_used_by(ggml_backend_sched_t sched) {
    std::atomic<int> nth{0};
    {
        OneOpGraph g(sched, record_nth, &nth);
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        ggml_backend_sched_reset(sched);
    }
    return nth.load();
}

TEST(SchedThreads, SetsTheCountOnTheCpuBackend) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_t backends[] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
    ASSERT_NE(sched, nullptr);

    EXPECT_EQ(velora::configure_sched_n_threads(sched, 3), 3);
    EXPECT_EQ(threads_used_by(sched), 3);
    EXPECT_EQ(velora::configure_sched_n_threads(sched, 1), 1);
    EXPECT_EQ(threads_used_by(sched), 1);
    const int fallback = std::min(cores(), 8);
    EXPECT_EQ(velora::configure_sched_n_threads(sched, 0), fallback);
    EXPECT_EQ(threads_used_by(sched), fallback);
    EXPECT_EQ(velora::configure_sched_n_threads(sched, -1), fallback);

    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

// A custom op that records the fan-out width its thread sees.
void record_width(ggml_tensor *, const ggml_tensor *, int ith, int, void *userdata) {
    if (ith == 0) static_cast<std::atomic<int> *>(userdata)->store(velora::fan_out_width());
}

TEST(SchedThreads, TheGovernorsSingleThreadSpreadsOverThePool) {
    velora::ThreadGovernor &governor = velora::sched_thread_governor();
    if (governor.max_threads() < 2) GTEST_SKIP() << "a single CPU";
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t backends[] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
    ASSERT_NE(sched, nullptr);
    std::atomic<int> width{0};
    OneOpGraph g(sched, record_width, &width);
    const auto compute = [&](int n_threads) {
        width = 0;
        EXPECT_EQ(velora::compute_sched_graph(sched, g.graph, n_threads), GGML_STATUS_SUCCESS);
        return width.load();
    };

    // Nothing competes: the governor's count, no fan-out.
    if (governor.threads() == governor.max_threads()) {
        EXPECT_EQ(compute(0), 1);
    }
    // Under load the governor comes down to one thread, whose operations spread over the pool.
    governor.record(governor.threads(), 1.0, 0.01, 1.0, 0.0);
    ASSERT_EQ(governor.threads(), 1);
    EXPECT_EQ(compute(0), governor.max_threads());
    // A count the session asked for is kept as it is: one thread means one.
    EXPECT_EQ(compute(1), 1);
    EXPECT_EQ(compute(2), 1);
    EXPECT_EQ(velora::fan_out_width(), 1);
    // Idle CPUs again: back to the maximum.
    governor.record(1, 1.0, 1.0, 2.0, 64.0);
    EXPECT_EQ(governor.threads(), governor.max_threads());

    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

// The thread count and the fan-out width a custom op runs with.
struct TeamSeen {
    std::atomic<int> nth{0};
    std::atomic<int> width{0};
};

void record_team(ggml_tensor *, const ggml_tensor *, int ith, int nth, void *userdata) {
    if (ith != 0) return;
    auto *seen = static_cast<TeamSeen *>(userdata);
    seen->nth = nth;
    seen->width = velora::fan_out_width();
}

TEST(SchedThreads, AGivenCountIsTheMostTheGovernorOfThatCountAllows) {
    if (cores() < 3) GTEST_SKIP() << "fewer than three CPUs";
    // The governor without a count is the one of its count; each count has one governor.
    EXPECT_EQ(&velora::sched_thread_governor(), &velora::sched_thread_governor(std::min(cores(), 8)));
    velora::ThreadGovernor &given = velora::sched_thread_governor(3);
    EXPECT_EQ(&given, &velora::sched_thread_governor(3));
    EXPECT_EQ(given.max_threads(), 3);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t backends[] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
    ASSERT_NE(sched, nullptr);
    TeamSeen seen;
    OneOpGraph g(sched, record_team, &seen);
    const auto compute = [&](int n_threads) {
        seen.nth = seen.width = 0;
        EXPECT_EQ(velora::compute_sched_graph(sched, g.graph, n_threads), GGML_STATUS_SUCCESS);
        return std::make_pair(seen.nth.load(), seen.width.load());
    };

    // Nothing competes: the count asked for.
    if (given.threads() == 3) {
        EXPECT_EQ(compute(3), std::make_pair(3, 1));
    }
    // Under load the given count drops like the default, its one thread spreading over the pool up
    // to the count; the default's governor is not touched.
    const int default_threads = velora::sched_thread_governor().threads();
    given.record(given.threads(), 1.0, 0.01, 1.0, 0.0);
    ASSERT_EQ(given.threads(), 1);
    EXPECT_EQ(compute(3), std::make_pair(1, 3));
    EXPECT_EQ(velora::sched_thread_governor().threads(), default_threads);
    // One thread asked for is one thread, without a governor.
    EXPECT_EQ(compute(1), std::make_pair(1, 1));
    // Idle CPUs again: back to the count, never past it.
    given.record(1, 1.0, 1.0, 2.0, 64.0);
    EXPECT_EQ(given.threads(), 3);
    EXPECT_EQ(compute(3), std::make_pair(3, 1));

    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

TEST(SchedThreads, NullSchedulerOnlyResolvesTheCount) {
    // A given count is capped at the CPUs the process may use.
    EXPECT_EQ(velora::configure_sched_n_threads(nullptr, 5), std::min(cores(), 5));
    EXPECT_EQ(velora::configure_sched_n_threads(nullptr, 0), std::min(cores(), 8));
}

} // namespace

namespace {

// The governor fed with computations of a given share: wall 0.1 s each, the process's CPU time
// share x n x wall, one every 0.1 s from `t`.
struct Feed {
    velora::ThreadGovernor &g;
    double t = 0.0;
    // Feeds `count` computations on the governor's current count; returns the count afterwards.
    int run(double share, int count = 2, double idle = -1.0) {
        for (int i = 0; i < count; ++i) {
            const int n = g.threads();
            t += 0.1;
            g.record(n, 0.1, share * n * 0.1, t, idle);
        }
        return g.threads();
    }
};

TEST(ThreadGovernor, KeepsTheMaximumWhileTheThreadsGetTheirTime) {
    velora::ThreadGovernor g(8, 8);
    Feed f{g};
    EXPECT_EQ(f.run(1.0, 20), 8);
    EXPECT_EQ(f.run(0.8, 20), 8); // between the thresholds: no change
}

TEST(ThreadGovernor, DropsToTheCpusOthersLeaveFree) {
    const struct {
        double share;
        int cpus, threads, after;
    } cases[] = {
        {0.5, 8, 8, 1},  // 8 x 8 / 4 - 8 = 8 others on 8 CPUs: none left
        {0.6, 8, 8, 3},  // 8 x 8 / 4.8 - 8 = 5.3 others: 2.7 CPUs left
        {0.69, 8, 8, 4}, // 3.6 others
        {0.6, 8, 4, 1},  // 4 x 8 / 2.4 - 4 = 9.3 others
        {0.1, 16, 8, 1}, // many others
    };
    for (const auto &c : cases) {
        velora::ThreadGovernor g(c.cpus, c.threads);
        Feed f{g};
        EXPECT_EQ(f.run(c.share), c.after) << c.share;
    }
    // A single thread is never dropped.
    velora::ThreadGovernor g(8, 8);
    Feed f{g};
    EXPECT_EQ(f.run(0.5), 1);
    EXPECT_EQ(f.run(0.3, 10), 1);
}

TEST(ThreadGovernor, GrowsByTheIdleCpusWhenTheyAreKnown) {
    velora::ThreadGovernor g(8, 8);
    Feed f{g};
    ASSERT_EQ(f.run(0.5), 1);
    EXPECT_EQ(f.run(1.0, 20, 0.2), 1); // nothing idle: no try at all
    EXPECT_EQ(f.run(1.0, 2, 3.0), 4);  // three idle CPUs
    EXPECT_EQ(f.run(1.0, 2, 6.0), 8);  // capped at the maximum
}

TEST(ThreadGovernor, TriesOneMoreAfterAWaitThatDoublesWhenTriesFail) {
    velora::ThreadGovernor g(8, 8);
    Feed f{g};
    ASSERT_EQ(f.run(0.5), 1);
    // Unknown idle CPUs: the first try comes k_first_wait (0.25 s) after the drop.
    EXPECT_EQ(f.run(1.0, 2), 1);
    EXPECT_EQ(f.run(1.0, 2), 2);
    // The try fails: back to 1, and the next try waits 0.5 s.
    EXPECT_EQ(f.run(0.5, 2), 1);
    EXPECT_EQ(f.run(1.0, 4), 1);
    EXPECT_EQ(f.run(1.0, 2), 2);
    // This one holds: the count doubles at once after each window that holds.
    EXPECT_EQ(f.run(1.0, 2), 4);
    EXPECT_EQ(f.run(1.0, 2), 8);
    EXPECT_EQ(f.run(1.0, 20), 8);
}

TEST(ThreadGovernor, IgnoresComputationsOnAnotherCount) {
    velora::ThreadGovernor g(8, 8);
    g.record(3, 10.0, 0.1, 10.0);
    EXPECT_EQ(g.threads(), 8);
    g.record(8, 0.1, -1.0, 10.1);
    EXPECT_EQ(g.threads(), 8);
}

TEST(IdleCpus, TicksOfTheCpusInTheSet) {
    const std::string stat = "cpu  100 0 50 9000 10 0 0 0 0 0\n"
                             "cpu0 10 0 5 1000 1 0 0 0 0 0\n"
                             "cpu1 10 0 5 2000 2 0 0 0 0 0\n"
                             "cpu2 10 0 5 4000\n"
                             "intr 12345\n";
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    CPU_SET(2, &set);
    EXPECT_DOUBLE_EQ(velora::idle_ticks_of_proc_stat(stat, set), 2002.0 + 4000.0);
    CPU_ZERO(&set);
    CPU_SET(5, &set);
    EXPECT_LT(velora::idle_ticks_of_proc_stat(stat, set), 0.0);
}

} // namespace
