// The 2-D convolution over channels-innermost rows against ggml's convolution through im2col: odd and
// even sizes, stride 1 and 2, several output-channel tiles, batches, F16 and F32 kernels, on the
// packed kernel and on the gathered fallback; and the inputs it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/nn/graph_ops.h"
#include "common/nn/sgemm_kernel.h"
#include "common/nn/sgemm_op.h"
#include "net_harness.h"

namespace {

using namespace nettest;

struct Case {
    int64_t width, height, c_in, c_out, batches;
    int stride, threads;
    ggml_type kernel_type;
};

TEST(SgemmConv2d, AgreesWithGgmlsConvolution) {
    if (!velora::ops::packed_sgemm_available()) GTEST_SKIP() << "no AVX-512 on this CPU";
    const Case cases[] = {
        {9, 7, 5, 3, 1, 2, 1, GGML_TYPE_F32},      // tiny, odd sizes, stride 2
        {25, 16, 40, 70, 2, 2, 3, GGML_TYPE_F16},  // half strips of output channels, two batch entries
        {13, 8, 300, 33, 1, 1, 4, GGML_TYPE_F32},  // stride 1, channels past one block of K
        {30, 10, 16, 600, 3, 2, 8, GGML_TYPE_F16}, // output channels past one panel, more threads
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.c_in << " -> " << c.c_out
                                        << " stride " << c.stride);
        for (bool fallback : {false, true}) {
            Net net(256u << 20);
            ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
            Rng rng(static_cast<uint32_t>(c.c_in * 7 + c.c_out));
            // x [W, H, C, N] as ggml's convolution takes it; ours reads it channels innermost, padded.
            ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {c.width, c.height, c.c_in, c.batches}, 1.0f, nullptr);
            ggml_tensor *k = net.rand(rng, c.kernel_type, {3, 3, c.c_in, c.c_out}, 0.2f, nullptr);
            net.upload();
            ggml_context *ctx = net.ctx();
            ggml_tensor *ref = velora::ops::conv_2d_f32(ctx, k, x, c.stride, c.stride, 1, 1, 1, 1); // [OW, OH, Co, N]
            ggml_tensor *rows = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));
            ggml_tensor *padded = ggml_pad_ext(ctx, rows, 0, 0, 1, 1, 1, 1, 0, 0);
            ggml_tensor *own = velora::ops::conv_2d_rows_sgemm(ctx, k, padded, c.stride, true); // [Co, OW, OH, N]
            ASSERT_NE(own, nullptr);
            ASSERT_EQ(own->ne[1], ref->ne[0]);
            ASSERT_EQ(own->ne[2], ref->ne[1]);
            ggml_tensor *own_as_ref = ggml_cont(ctx, ggml_permute(ctx, own, 2, 0, 1, 3));
            velora::ops::force_sgemm_fallback(fallback);
            net.compute({own_as_ref, ref});
            velora::ops::force_sgemm_fallback(false);
            const std::vector<float> got = Net::read(own_as_ref), want = Net::read(ref);
            ASSERT_EQ(got.size(), want.size());
            double worst = 0.0;
            for (size_t i = 0; i < got.size(); ++i)
                worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]) /
                                            std::max(1.0, std::fabs(static_cast<double>(want[i]))));
            EXPECT_LE(worst, 2e-5) << (fallback ? "fallback" : "packed");
        }
    }
}

TEST(SgemmConv2d, RefusesWhatItDoesNotTake) {
    Net net;
    Rng rng(9);
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {4, 6, 5, 1}, 1.0f, nullptr);
    ggml_tensor *small = net.rand(rng, GGML_TYPE_F32, {4, 2, 2, 1}, 1.0f, nullptr);
    ggml_tensor *k = net.rand(rng, GGML_TYPE_F32, {3, 3, 4, 2}, 1.0f, nullptr);
    ggml_context *ctx = net.ctx();
    EXPECT_EQ(velora::ops::conv_2d_rows_sgemm(ctx, k, x, 2, false), nullptr);    // not on the host
    EXPECT_EQ(velora::ops::conv_2d_rows_sgemm(ctx, k, small, 1, true), nullptr); // smaller than the kernel
    EXPECT_EQ(velora::ops::conv_2d_rows_sgemm(ctx, k, x, 0, true), nullptr);     // no stride
    ggml_tensor *wrong = net.rand(rng, GGML_TYPE_F32, {5, 6, 5, 1}, 1.0f, nullptr);
    EXPECT_EQ(velora::ops::conv_2d_rows_sgemm(ctx, k, wrong, 1, true), nullptr); // channels do not match
}

} // namespace
