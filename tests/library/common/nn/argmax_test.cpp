// The in-graph argmax: ties to the lowest index, rows split over threads, and the fallback.
#include <gtest/gtest.h>

#include <vector>

#include "common/nn/argmax.h"
#include "net_harness.h"

namespace {

using namespace nettest;

std::vector<int32_t> read_i32(const ggml_tensor *t) {
    std::vector<int32_t> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(int32_t));
    return out;
}

TEST(ArgmaxLowest, TiesGoToTheLowestIndexInEveryRow) {
    // Five rows of four: a tie at the front, a tie at the back, all equal, one clear winner, and a
    // row of negative values tied in the middle. Five rows over the harness's two threads leaves
    // one thread a shorter share.
    std::vector<float> v = {
        3,  3,  1,  0,  //
        0,  1,  2,  2,  //
        5,  5,  5,  5,  //
        -1, -2, 7,  -3, //
        -4, -1, -1, -9, //
    };
    Net net;
    ggml_tensor *x = net.data(GGML_TYPE_F32, {4, 5}, v);
    ggml_tensor *own = velora::ops::argmax_lowest(net.ctx(), x, true);
    ggml_tensor *fallback = velora::ops::argmax_lowest(net.ctx(), x, false);
    EXPECT_EQ(own->type, GGML_TYPE_I32);
    EXPECT_EQ(own->op, GGML_OP_CUSTOM);
    EXPECT_EQ(fallback->op, GGML_OP_ARGMAX);
    net.compute({own, fallback});
    EXPECT_EQ(read_i32(own), (std::vector<int32_t>{0, 2, 0, 2, 1}));
    // ggml's own argmax agrees wherever the maximum is unique.
    const std::vector<int32_t> theirs = read_i32(fallback);
    EXPECT_EQ(theirs[3], 2);

    // The portable form, from ggml's operations, gives the lowest index too.
    net.new_graph();
    ggml_tensor *portable = velora::ops::argmax_lowest_portable(net.ctx(), x);
    net.compute({portable});
    EXPECT_EQ(read_i32(portable), (std::vector<int32_t>{0, 2, 0, 2, 1}));
}

TEST(ArgmaxLowest, AgreesWithAHostScanOnWideRows) {
    Net net;
    Rng rng(7);
    std::vector<float> h;
    const int n = 1031, rows = 9;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {n, rows}, 3.0f, &h);
    ggml_tensor *own = velora::ops::argmax_lowest(net.ctx(), x, true);
    net.compute({own});
    const std::vector<int32_t> got = read_i32(own);
    for (int r = 0; r < rows; ++r) {
        int best = 0;
        for (int i = 1; i < n; ++i)
            if (h[static_cast<size_t>(r * n + i)] > h[static_cast<size_t>(r * n + best)]) best = i;
        EXPECT_EQ(got[static_cast<size_t>(r)], best) << "row " << r;
    }
}

} // namespace
