// The stem's own convolutions against a double-precision host convolution: strides, paddings that
// reach past either edge, sizes that leave a partial last window, both kernel types, batches, the
// first-convolution and depthwise channel rules, and the shapes they leave to ggml.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/nn/stem_conv.h"
#include "net_harness.h"

namespace {

using namespace nettest;
namespace ops = velora::ops;

// One channelwise case. cx is either 1, where all c outputs read the single input channel, or
// equal to c, where output c reads input channel c; host_channelwise handles no other ratio. One
// stride and one padding serve both axes, while the kernel may differ in width and height.
struct Geometry {
    int64_t w, h, cx, c, batch, kw, kh;
    int stride, pad;
    ggml_type kernel_type;
};

// out[b][c][oh][ow] in ggml's [OW, OH, C, B] order.
std::vector<double> host_channelwise(const Geometry &g, const std::vector<float> &x, const std::vector<float> &k,
                                     const std::vector<float> &bias, int64_t ow, int64_t oh) {
    std::vector<double> out(static_cast<size_t>(ow * oh * g.c * g.batch));
    for (int64_t b = 0; b < g.batch; ++b)
        for (int64_t c = 0; c < g.c; ++c)
            for (int64_t y = 0; y < oh; ++y)
                for (int64_t xo = 0; xo < ow; ++xo) {
                    // An empty bias vector means no bias. The sum is kept in double so that the
                    // reference's own rounding stays far below the tolerance it is compared with.
                    double s = bias.empty() ? 0.0 : bias[static_cast<size_t>(c)];
                    const int64_t ci = g.cx == 1 ? 0 : c;
                    for (int64_t ky = 0; ky < g.kh; ++ky)
                        for (int64_t kx = 0; kx < g.kw; ++kx) {
                            // Maps a kernel cell back to the input cell under it. With stride 2
                            // and padding 1, output 0 covers inputs -1 to 1 and output 1 covers
                            // inputs 1 to 3. The kernel is not flipped.
                            const int64_t iy = y * g.stride + ky - g.pad, ix = xo * g.stride + kx - g.pad;
                            // Cells in the padding add nothing, which equals padding with zeros.
                            // The test needs signed coordinates and must come before the casts to
                            // size_t below, where -1 would become a huge index.
                            if (iy < 0 || ix < 0 || iy >= g.h || ix >= g.w) continue;
                            s += static_cast<double>(k[static_cast<size_t>((c * g.kh + ky) * g.kw + kx)]) *
                                 x[static_cast<size_t>(((b * g.cx + ci) * g.h + iy) * g.w + ix)];
                        }
                    out[static_cast<size_t>(((b * g.c + c) * oh + y) * ow + xo)] = s;
                }
    return out;
}

// The tolerance is absolute near zero and relative for large values: with tol 1e-5, a wanted value
// of 3 allows 4e-5. A failed ASSERT here returns from this helper only, so the calling test goes
// on to its next case.
void expect_close(const std::vector<float> &got, const std::vector<double> &want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << "element " << i;
}

TEST(StemConv, ChannelwiseAgreesWithAHostConvolution) {
    // The 3x3 input gives (3 + 2 - 3) / 2 + 1 = 2 outputs per axis, whose windows cover -1 to 1
    // and 1 to 3, so both edges are crossed. The 5x3 kernel gives (12 + 4 - 3) / 3 + 1 = 5 rows,
    // with a remainder of 1 dropped.
    const Geometry cases[] = {
        {80, 301, 1, 8, 1, 3, 3, 2, 1, GGML_TYPE_F16}, // first convolution, F16 kernel
        {41, 150, 6, 6, 2, 3, 3, 2, 1, GGML_TYPE_F32}, // depthwise, odd width, two entries
        {20, 33, 4, 4, 1, 3, 3, 2, 2, GGML_TYPE_F32},  // causal padding of 2
        {7, 9, 1, 3, 2, 3, 3, 1, 0, GGML_TYPE_F32},    // stride 1, no padding
        {3, 3, 5, 5, 1, 3, 3, 2, 1, GGML_TYPE_F16},    // one output position past each edge
        {16, 12, 2, 2, 1, 5, 3, 3, 2, GGML_TYPE_F32},  // wider than tall kernel, stride 3
    };
    Rng rng(5);
    for (const Geometry &g : cases) {
        SCOPED_TRACE(testing::Message() << g.w << "x" << g.h << " cx=" << g.cx << " c=" << g.c << " s=" << g.stride
                                        << " p=" << g.pad);
        Net net;
        std::vector<float> x = rng.vec(static_cast<size_t>(g.w * g.h * g.cx * g.batch), 1.0f);
        std::vector<float> k = rng.vec(static_cast<size_t>(g.kw * g.kh * g.c), 0.5f);
        std::vector<float> b = rng.vec(static_cast<size_t>(g.c), 0.5f);
        ggml_tensor *xt = net.data(GGML_TYPE_F32, {g.w, g.h, g.cx, g.batch}, x);
        // The third dimension is 1 under both channel rules, since an output channel has weights
        // for just one input channel.
        ggml_tensor *kt = net.data(g.kernel_type, {g.kw, g.kh, 1, g.c}, k);
        ggml_tensor *bt = net.data(GGML_TYPE_F32, {g.c}, b);
        ggml_tensor *y = ops::conv_2d_channelwise(net.ctx(), kt, bt, xt, g.stride, g.pad, true);
        // A null result is how the operation declines a shape, so this has to hold before y is
        // dereferenced.
        ASSERT_NE(y, nullptr);
        // Integer division drops a last step that does not fit: 150 rows with padding 1, kernel 3
        // and stride 2 give 149 / 2 + 1 = 75.
        const int64_t ow = (g.w + 2 * g.pad - g.kw) / g.stride + 1, oh = (g.h + 2 * g.pad - g.kh) / g.stride + 1;
        ASSERT_EQ(y->ne[0], ow);
        ASSERT_EQ(y->ne[1], oh);
        ASSERT_EQ(y->ne[2], g.c);
        ASSERT_EQ(y->ne[3], g.batch);
        expect_close(net.compute({y}), host_channelwise(g, x, k, b, ow, oh), 1e-5);
    }
}

TEST(StemConv, ChannelwiseWithoutBiasEqualsGgmlsDepthwiseKernel) {
    Net net;
    Rng rng(9);
    std::vector<float> x = rng.vec(40 * 75 * 8, 1.0f), k = rng.vec(3 * 3 * 8, 0.5f);
    ggml_tensor *xt = net.data(GGML_TYPE_F32, {40, 75, 8, 1}, x);
    ggml_tensor *kt = net.data(GGML_TYPE_F32, {3, 3, 1, 8}, k);
    ggml_tensor *ours = ops::conv_2d_channelwise(net.ctx(), kt, nullptr, xt, 2, 1, true);
    ASSERT_NE(ours, nullptr);
    // The trailing arguments are stride 2, padding 1 and dilation 1, each given for width and
    // height, to match the single stride and padding of the call above.
    ggml_tensor *theirs = ggml_conv_2d_dw_direct(net.ctx(), kt, xt, 2, 2, 1, 1, 1, 1);
    // Both tensors are evaluated in one run, so theirs can be read only after this call.
    const std::vector<float> a = net.compute({ours, theirs});
    const std::vector<float> b = Net::read(theirs);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-5) << i;
}

TEST(StemConv, PointwiseAgreesWithAHostProduct) {
    struct Case {
        int64_t w, h, c_in, c_out, batch;
        ggml_type type;
        bool bias;
    };
    const Case cases[] = {{20, 38, 16, 24, 1, GGML_TYPE_F16, true},
                          {5, 7, 3, 4, 2, GGML_TYPE_F32, true},
                          {33, 3, 8, 8, 3, GGML_TYPE_F32, false}};
    Rng rng(11);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.c_in << "->" << c.c_out << " b=" << c.batch);
        Net net;
        std::vector<float> x = rng.vec(static_cast<size_t>(c.w * c.h * c.c_in * c.batch), 1.0f);
        std::vector<float> k = rng.vec(static_cast<size_t>(c.c_in * c.c_out), 0.5f);
        std::vector<float> b = rng.vec(static_cast<size_t>(c.c_out), 0.5f);
        ggml_tensor *xt = net.data(GGML_TYPE_F32, {c.w, c.h, c.c_in, c.batch}, x);
        ggml_tensor *kt = net.data(c.type, {1, 1, c.c_in, c.c_out}, k);
        ggml_tensor *bt = c.bias ? net.data(GGML_TYPE_F32, {c.c_out}, b) : nullptr;
        ggml_tensor *y = ops::conv_2d_pointwise(net.ctx(), kt, bt, xt, true);
        ASSERT_NE(y, nullptr);
        // A 1x1 kernel never mixes neighbouring positions, so width and height collapse into one
        // index.
        const int64_t positions = c.w * c.h;
        std::vector<double> want(static_cast<size_t>(positions * c.c_out * c.batch));
        for (int64_t e = 0; e < c.batch; ++e)
            for (int64_t o = 0; o < c.c_out; ++o)
                for (int64_t p = 0; p < positions; ++p) {
                    double s = c.bias ? b[static_cast<size_t>(o)] : 0.0;
                    // Input channels run fastest in the kernel: in the first case the weight from
                    // input 3 to output 2 is at 2 * 16 + 3 = 35. In x the channels of one position
                    // lie a whole plane apart, 20 * 38 = 760 values there.
                    for (int64_t i = 0; i < c.c_in; ++i)
                        s += static_cast<double>(k[static_cast<size_t>(o * c.c_in + i)]) *
                             x[static_cast<size_t>((e * c.c_in + i) * positions + p)];
                    want[static_cast<size_t>((e * c.c_out + o) * positions + p)] = s;
                }
        expect_close(net.compute({y}), want, 1e-5);
    }
}

// Written over its input, block by block of positions in each thread's share, the convolution gives
// the plain form's values bit for bit; it takes only an input that another operation computes.
TEST(StemConv, PointwiseInPlaceGivesThePlainFormsValues) {
    // A single channel count c serves input and output, because a result written over its input
    // needs the same number of planes.
    struct Case {
        int64_t w, h, c, batch;
        ggml_type type;
        bool bias;
        int threads;
    };
    // With blocks of 128, an even split of 20 * 50 = 1000 positions over 4 threads is 250 each, or
    // 128 + 122. 7 * 9 = 63 never fills a block, and 13 * 10 = 130 on one thread leaves 2 after
    // the first.
    const Case cases[] = {{20, 50, 24, 2, GGML_TYPE_F16, true, 4}, // blocks of 128 and a short one per share
                          {7, 9, 8, 1, GGML_TYPE_F32, false, 3},   // fewer positions than one block
                          {13, 10, 5, 3, GGML_TYPE_F32, true, 1}};
    Rng rng(12);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " c=" << c.c << " b=" << c.batch);
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        std::vector<float> x = rng.vec(static_cast<size_t>(c.w * c.h * c.c * c.batch), 1.0f);
        std::vector<float> k = rng.vec(static_cast<size_t>(c.c * c.c), 0.5f);
        std::vector<float> b = rng.vec(static_cast<size_t>(c.c), 0.5f);
        ggml_tensor *xt = net.data(GGML_TYPE_F32, {c.w, c.h, c.c, c.batch}, x);
        ggml_tensor *kt = net.data(c.type, {1, 1, c.c, c.c}, k);
        ggml_tensor *bt = c.bias ? net.data(GGML_TYPE_F32, {c.c}, b) : nullptr;
        ggml_tensor *plain = ops::conv_2d_pointwise(net.ctx(), kt, bt, xt, true);
        // Scaling by 1 keeps the values but makes a computed tensor. The plain form reads xt
        // instead, so the overwriting cannot disturb it, whichever of the two runs first.
        ggml_tensor *own = ggml_scale(net.ctx(), xt, 1.0f); // an input of its own to overwrite
        ggml_tensor *in_place = ops::conv_2d_pointwise_inplace(net.ctx(), kt, bt, own, true);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(in_place, nullptr);
        // Shows that the result lives in own's memory and did not get a buffer of its own.
        EXPECT_EQ(in_place->view_src, own);
        net.compute({plain, in_place});
        const std::vector<float> want = Net::read(plain), got = Net::read(in_place);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "element " << i;
    }

    // From here on tensors are only built, never computed, so zeros are enough as data.
    Net net;
    std::vector<float> x(8 * 8 * 3, 0.0f), k33(3 * 3, 0.0f), k34(3 * 4, 0.0f);
    ggml_tensor *xt = net.data(GGML_TYPE_F32, {8, 8, 3, 1}, x);
    ggml_tensor *square = net.data(GGML_TYPE_F32, {1, 1, 3, 3}, k33);
    ggml_tensor *wider = net.data(GGML_TYPE_F32, {1, 1, 3, 4}, k34);
    ggml_tensor *computed = ggml_scale(net.ctx(), xt, 1.0f);
    ggml_tensor *output = ggml_scale(net.ctx(), xt, 1.0f);
    // This flag is all that distinguishes output from computed, so nothing else can explain its
    // refusal.
    ggml_set_output(output);
    // Each row departs in one respect from the accepted call after the loop. The view covers the
    // whole tensor with unchanged strides and offset 0, so it is refused for being a view and not
    // for its layout.
    const struct {
        const char *what;
        ggml_tensor *kernel, *x;
        bool host;
    } refused[] = {
        {"more output channels than input", wider, computed, true},
        {"an input tensor", square, xt, true},
        {"a view", square,
         ggml_view_4d(net.ctx(), computed, 8, 8, 3, 1, computed->nb[1], computed->nb[2], computed->nb[3], 0), true},
        {"a graph output", square, output, true},
        {"not on the CPU backend", square, computed, false},
    };
    for (const auto &r : refused)
        EXPECT_EQ(ops::conv_2d_pointwise_inplace(net.ctx(), r.kernel, nullptr, r.x, r.host), nullptr) << r.what;
    // The control: without it, a function that returned null for everything would pass the rows
    // above.
    EXPECT_NE(ops::conv_2d_pointwise_inplace(net.ctx(), square, nullptr, computed, true), nullptr);
}

TEST(StemConv, LeavesOtherShapesAndBackendsToGgml) {
    Net net;
    std::vector<float> x(8 * 8 * 3, 0.0f), k3(9 * 4, 0.0f), k2(9 * 3 * 4, 0.0f), pw(3 * 4, 0.0f), b5(5, 0.0f);
    ggml_tensor *xt = net.data(GGML_TYPE_F32, {8, 8, 3, 1}, x);
    ggml_tensor *k_four = net.data(GGML_TYPE_F32, {3, 3, 1, 4}, k3); // 3 input channels, 4 outputs
    ggml_tensor *k_full = net.data(GGML_TYPE_F32, {3, 3, 3, 4}, k2); // a full convolution
    ggml_tensor *k_pw = net.data(GGML_TYPE_F32, {1, 1, 3, 4}, pw);
    ggml_tensor *bias5 = net.data(GGML_TYPE_F32, {5}, b5);
    // Three input channels and four outputs fit neither channel rule, being neither 1 to many nor
    // equal.
    EXPECT_EQ(ops::conv_2d_channelwise(net.ctx(), k_four, nullptr, xt, 2, 1, true), nullptr);
    EXPECT_EQ(ops::conv_2d_channelwise(net.ctx(), k_full, nullptr, xt, 2, 1, true), nullptr);
    EXPECT_EQ(ops::conv_2d_channelwise(net.ctx(), k_pw, nullptr, xt, 0, 1, true), nullptr);
    // These three calls share kernel and input. Five bias values against four outputs are refused,
    // as is a false last argument; with neither, the call is accepted.
    EXPECT_EQ(ops::conv_2d_pointwise(net.ctx(), k_pw, bias5, xt, true), nullptr);
    EXPECT_EQ(ops::conv_2d_pointwise(net.ctx(), k_pw, nullptr, xt, false), nullptr);
    EXPECT_NE(ops::conv_2d_pointwise(net.ctx(), k_pw, nullptr, xt, true), nullptr);
}

} // namespace
