// The session's graph helpers: input setters on graphs the scheduler allocated.
#include <gtest/gtest.h>

#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph_exec.h"

namespace {

// An input the graph does not use is left without memory by the allocator: setting it must be a
// no-op, while the inputs the graph reads are written.
TEST(GraphExecInputs, SettersSkipAnInputTheAllocatorLeftUnbound) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t backends[] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 256, false, true);
    // The last field is no_alloc, so the context holds tensor headers and the graph but no data.
    // Sixteen headers leave room for the five inputs and the result. Tensor data gets memory when
    // the scheduler allocates the graph.
    ggml_init_params params = {ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(params);
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor *unused_f32 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor *unused_i32 = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_tensor *unused_i64 = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
    ggml_tensor *unused_f16 = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
    for (ggml_tensor *t : {a, unused_f32, unused_i32, unused_i64, unused_f16})
        ggml_set_input(t);
    ggml_tensor *out = ggml_scale(ctx, a, 2.0f);
    // Marking the result as an output keeps the allocator from reusing its memory, so it can still
    // be read after the compute.
    ggml_set_output(out);
    ggml_cgraph *graph = ggml_new_graph(ctx);
    // The walk starts at out and reaches just a, so the four unused tensors never join the graph
    // and stay without memory.
    ggml_build_forward_expand(graph, out);
    // Allocation has to come before the setters, because until then even a has nowhere to store
    // its values.
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));

    EXPECT_TRUE(velora::graph_exec::input_bound(a));
    EXPECT_FALSE(velora::graph_exec::input_bound(unused_i32));
    // A null tensor counts as unbound, which is why the set_input_i32 call on nullptr below is
    // also a no-op.
    EXPECT_FALSE(velora::graph_exec::input_bound(nullptr));
    velora::graph_exec::set_input_f32(a, {1.0f, 2.0f, 3.0f, 4.0f});
    velora::graph_exec::set_input_f32(unused_f32, {1.0f, 2.0f, 3.0f, 4.0f});
    velora::graph_exec::set_input_i32(unused_i32, {7});
    velora::graph_exec::set_input_i64(unused_i64, {7});
    velora::graph_exec::set_input_f16(unused_f16, {1.0f, 2.0f, 3.0f, 4.0f});
    velora::graph_exec::set_input_i32(nullptr, {7});
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    std::vector<float> got;
    velora::graph_exec::read_f32(out, 0, 4, got);
    // Doubling 1, 2, 3, 4 gives these values, so the write to a arrived and the skipped setters
    // did not disturb it.
    EXPECT_EQ(got, (std::vector<float>{2.0f, 4.0f, 6.0f, 8.0f}));

    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

} // namespace
