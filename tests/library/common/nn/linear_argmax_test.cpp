// The arg-max of a linear layer without its whole output: the ids argmax_lowest gives on the layer's
// output, over rows in more than one block split across threads and columns in more than one slice;
// exact ties across slices to the lowest index; and the inputs it refuses.
#include <gtest/gtest.h>

#include <vector>

#include "common/nn/argmax.h"
#include "common/nn/graph_ops.h"
#include "common/nn/linear_argmax.h"
#include "common/nn/sgemm_kernel.h"
#include "common/nn/sgemm_op.h"
#include "net_harness.h"

namespace {

using namespace nettest;
namespace ops = velora::ops;

std::vector<int32_t> read_i32(const ggml_tensor *t) {
    std::vector<int32_t> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(int32_t));
    return out;
}

TEST(LinearArgmax, EqualsTheArgmaxOfTheLayersOutput) {
    if (!ops::packed_sgemm_available()) GTEST_SKIP() << "no packed sgemm on this CPU";
    const struct {
        int64_t k, n, rows;
        ggml_type type;
        bool bias;
        int threads;
    } cases[] = {
        {40, 1100, 300, GGML_TYPE_F16, true, 3}, // three slices, two row blocks, three threads
        {33, 515, 7, GGML_TYPE_F32, false, 1},   // a slice of three columns, no bias
        {64, 40, 20, GGML_TYPE_F32, true, 8},    // one slice, more threads than rows' blocks
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << "x" << c.n << ", rows " << c.rows);
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(static_cast<uint32_t>(c.n));
        ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {c.k, c.rows}, 1.0f, nullptr);
        ggml_tensor *w = net.rand(rng, c.type, {c.k, c.n}, 0.5f, nullptr);
        ggml_tensor *b = c.bias ? net.rand(rng, GGML_TYPE_F32, {c.n}, 0.5f, nullptr) : nullptr;
        ggml_tensor *own = ops::linear_argmax(net.ctx(), x, w, b, true);
        ASSERT_NE(own, nullptr);
        // The same products at any row count, their bias added as ops::linear adds it.
        ggml_tensor *logits = ops::mul_mat_sgemm_any_rows(net.ctx(), w, x, true);
        if (b != nullptr) logits = ggml_add(net.ctx(), logits, b);
        ggml_tensor *want = ops::argmax_lowest(net.ctx(), logits, true);
        net.compute({own, want});
        EXPECT_EQ(read_i32(own), read_i32(want));
    }
}

TEST(LinearArgmax, ExactTiesAcrossSlicesGoToTheLowestIndex) {
    if (!ops::packed_sgemm_available()) GTEST_SKIP() << "no packed sgemm on this CPU";
    const int64_t k = 24, n = 1100, rows = 5;
    Rng rng(11);
    std::vector<float> wv = rng.vec(static_cast<size_t>(k * n), 0.3f), bv = rng.vec(static_cast<size_t>(n), 0.1f);
    // Columns 3, 512 (the second slice's first) and 1030 the same, far ahead of the rest.
    for (int64_t col : {512, 1030}) {
        for (int64_t i = 0; i < k; ++i)
            wv[static_cast<size_t>(col * k + i)] = wv[static_cast<size_t>(3 * k + i)];
    }
    for (int64_t col : {3, 512, 1030})
        bv[static_cast<size_t>(col)] = 50.0f;
    for (int64_t first : {int64_t{3}, int64_t{0}}) {
        SCOPED_TRACE(first);
        std::vector<float> w = wv, b = bv;
        if (first == 0) { // column 0 takes column 3's place: the seed of every row ties too
            for (int64_t i = 0; i < k; ++i)
                w[static_cast<size_t>(i)] = w[static_cast<size_t>(3 * k + i)];
            b[0] = 50.0f;
        }
        Net net;
        ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {k, rows}, 1.0f, nullptr);
        ggml_tensor *wt = net.data(GGML_TYPE_F32, {k, n}, w);
        ggml_tensor *bt = net.data(GGML_TYPE_F32, {n}, b);
        ggml_tensor *ids = ops::linear_argmax(net.ctx(), x, wt, bt, true);
        ASSERT_NE(ids, nullptr);
        net.compute({ids});
        EXPECT_EQ(read_i32(ids), std::vector<int32_t>(rows, static_cast<int32_t>(first)));
    }
}

TEST(LinearArgmax, RefusesWhatItDoesNotTake) {
    Net net;
    Rng rng(2);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {8, 4}, 1.0f, nullptr);
    ggml_tensor *w = net.rand(rng, GGML_TYPE_F32, {8, 6}, 1.0f, nullptr);
    ggml_tensor *w_other = net.rand(rng, GGML_TYPE_F32, {9, 6}, 1.0f, nullptr);
    ggml_tensor *b_short = net.rand(rng, GGML_TYPE_F32, {5}, 1.0f, nullptr);
    ggml_tensor *x_half = net.rand(rng, GGML_TYPE_F16, {8, 4}, 1.0f, nullptr);
    ggml_context *ctx = net.ctx();
    EXPECT_EQ(ops::linear_argmax(ctx, x, w, nullptr, false), nullptr); // another backend
    EXPECT_EQ(ops::linear_argmax(ctx, x, w_other, nullptr, true), nullptr);
    EXPECT_EQ(ops::linear_argmax(ctx, x, w, b_short, true), nullptr);
    EXPECT_EQ(ops::linear_argmax(ctx, x_half, w, nullptr, true), nullptr);
}

} // namespace
