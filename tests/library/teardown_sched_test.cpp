// Teardown helpers that never throw, and scheduler graph allocation with size logging.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "sched_graph.h"
#include "support/log_capture.h"
#include "teardown.h"

namespace {

using velora_test::LogCapture;

// Teardown paths can run when setup got only halfway, so nulls must pass without a call or a log
// line. The scheduler and context are named variables because the release takes them by reference.
TEST(Teardown, NullArgumentsDoNothing) {
    LogCapture capture;
    velora::safe_backend_free(nullptr);
    velora::safe_buffer_free(nullptr);
    velora::safe_sched_free(nullptr);
    ggml_backend_sched_t sched = nullptr;
    ggml_context *ctx = nullptr;
    velora::release_compute_scratch(sched, ctx);
    EXPECT_EQ(sched, nullptr);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Teardown, InjectedFaultIsContainedAfterTheFree) {
    setenv("VELORA_TEST_TEARDOWN_THROW", "0", 1); // any non-empty value, "0" included
    LogCapture capture;
    velora::safe_backend_free(ggml_backend_cpu_init());
    EXPECT_TRUE(capture.has(VELORA_LOG_WARNING, "ggml_backend_free threw during teardown (contained; resource may "
                                                "leak): VELORA_TEST_TEARDOWN_THROW fault injection"));
    // A buffer needs its backend alive, so the backend is made first and freed last.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    velora::safe_buffer_free(ggml_backend_alloc_buffer(cpu, 64));
    EXPECT_TRUE(capture.contains("ggml_backend_buffer_free threw during teardown"));
    // Unset before the last free, so that this one runs without the fault and later tests in the
    // process do not inherit it.
    unsetenv("VELORA_TEST_TEARDOWN_THROW");
    velora::safe_backend_free(cpu);
}

// A tiny graph on the CPU backend: out = a * b (elementwise) over n floats.
struct TinyGraph {
    // The last parameter turns data allocation off: the context holds only tensor headers, with
    // room for eight, and the graph. The data comes from the scheduler.
    explicit TinyGraph(int n) {
        ggml_init_params params = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(params);
        ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        // The input and output flags keep the allocator from handing this memory to another tensor
        // while the graph still needs it.
        ggml_set_input(a);
        ggml_set_input(b);
        out = ggml_mul(ctx, a, b);
        ggml_set_output(out);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
    }
    // Frees the tensors and the graph too, since they live inside the context.
    ~TinyGraph() { ggml_free(ctx); }
    ggml_context *ctx;
    ggml_tensor *out;
    ggml_cgraph *graph;
};

// The helper logs a buffer only when its size differs from the one it recorded before: once for
// the first graph, not at all for the same graph again, and again for a new size.
TEST(SchedGraph, LogsEachBufferSizeChange) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t backends[] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 256, false, true);
    LogCapture capture;

    {
        // 65536 floats take 256 KiB per tensor, far more than the 4 KiB of the last graph, so the
        // two cannot end up with equal buffers.
        TinyGraph g(1 << 16);
        ASSERT_TRUE(velora::alloc_sched_graph(sched, g.graph, "whisper", 3, -1));
    }
    ASSERT_EQ(capture.count_at(VELORA_LOG_DEBUG), 1u);
    EXPECT_NE(capture.lines()[0].text.find("whisper@3: sched buffer CPU -> "), std::string::npos);
    EXPECT_NE(capture.lines()[0].text.find(" MB"), std::string::npos);

    capture.clear();
    // The first graph's context went away with its scope, so its assignments must be dropped
    // before another graph is allocated. The buffers stay, and the equal graph fits into them
    // unchanged.
    ggml_backend_sched_reset(sched);
    {
        TinyGraph g(1 << 16);
        ASSERT_TRUE(velora::alloc_sched_graph(sched, g.graph, "whisper", 3, -1));
    }
    EXPECT_TRUE(capture.lines().empty()); // unchanged size: nothing

    ggml_backend_sched_free(sched); // freed outside the helper: the record stays (harmless)
    sched = ggml_backend_sched_new(backends, nullptr, 1, 256, false, true);
    {
        TinyGraph g(1 << 10);
        // With an extent of 40 the line ends up carrying "(extent 40)"; all lines are searched,
        // since more than one may be logged.
        ASSERT_TRUE(velora::alloc_sched_graph(sched, g.graph, "parakeet", 1, 40));
    }
    bool extent_line = false;
    for (const auto &l : capture.lines())
        extent_line |= l.text.find("(extent 40)") != std::string::npos;
    EXPECT_TRUE(extent_line);

    velora::safe_sched_free(sched);
    velora::safe_backend_free(cpu);
}

// The pointers come back null, so a second release of the same variables would be the harmless
// null case.
TEST(SchedGraph, ReleaseComputeScratchFreesAndClears) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t backends[] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 256, false, true);
    ggml_init_params params = {1024, nullptr, true};
    ggml_context *ctx = ggml_init(params);
    velora::release_compute_scratch(sched, ctx);
    EXPECT_EQ(sched, nullptr);
    EXPECT_EQ(ctx, nullptr);
    // Last, because the scheduler was built on this backend.
    velora::safe_backend_free(cpu);
}

} // namespace
