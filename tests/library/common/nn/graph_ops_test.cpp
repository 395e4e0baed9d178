// Convolution helpers, the relative shift and the per-channel affine helpers against direct loops.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/nn/graph_ops.h"
#include "net_harness.h"

namespace {

using namespace nettest;

using Ne = std::array<int64_t, 4>;

// Flat index with ne[0] running fastest, as ggml stores a dense tensor; ne[3] is not needed. With
// ne = {7, 5, 2, 2}, element (1, 2, 1, 0) is ((0 * 2 + 1) * 5 + 2) * 7 + 1 = 50.
size_t at(const Ne &ne, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<size_t>(((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0);
}

// A dilated kernel spans d * (k - 1) + 1 inputs, and the division drops a last step that does not
// fit. For in 7, k 3, s 2, p 1, d 1 this is (7 + 2 - 2 - 1) / 2 + 1 = 4. The padded input must be
// at least as long as the span.
int64_t out_len(int64_t in, int64_t k, int s, int p, int d) { return (in + 2 * p - d * (k - 1) - 1) / s + 1; }

// Suffix 0 is the width axis and suffix 1 the height axis for stride, padding and dilation. The
// cases below are filled by position, so the field order matters.
struct Conv2dCase {
    const char *name;
    Ne in; // [W, H, C, N]
    int64_t kw, kh, oc;
    int s0, s1, p0, p1, d0, d1;
    ggml_type ktype;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const Conv2dCase &c, std::ostream *os) { *os << c.name; }

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. Strides, paddings or dilations that differ between the axes expose a swap of
// width and height, which a symmetric case would hide.
const std::vector<Conv2dCase> k_conv2d = {
    {"stride2_pad1", {7, 5, 2, 2}, 3, 3, 3, 2, 2, 1, 1, 1, 1, GGML_TYPE_F32},
    {"mixed_strides_f16", {6, 6, 3, 1}, 3, 2, 2, 1, 2, 0, 1, 1, 1, GGML_TYPE_F16},
    {"dilated", {8, 4, 1, 2}, 3, 1, 2, 1, 1, 2, 0, 2, 1, GGML_TYPE_F32},
    {"pointwise", {5, 3, 4, 2}, 1, 1, 3, 1, 1, 0, 0, 1, 1, GGML_TYPE_F32},
};

class Conv2d : public testing::TestWithParam<Conv2dCase> {};

// One random input goes through the full convolution and through two depthwise routes, which must
// both match the same direct sum.
TEST_P(Conv2d, FullAndDepthwise) {
    const Conv2dCase c = GetParam();
    const int64_t ic = c.in[2];
    const int64_t ow = out_len(c.in[0], c.kw, c.s0, c.p0, c.d0), oh = out_len(c.in[1], c.kh, c.s1, c.p1, c.d1);
    Net net;
    Rng rng(7);
    std::vector<float> xh, kh, dkh;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {c.in[0], c.in[1], c.in[2], c.in[3]}, 1.0f, &xh);
    ggml_tensor *k = net.rand(rng, c.ktype, {c.kw, c.kh, ic, c.oc}, 0.5f, &kh);
    // The depthwise kernel has extent 1 where the full one has ic, and one filter for each input
    // channel in the last dimension.
    ggml_tensor *dk = net.rand(rng, c.ktype, {c.kw, c.kh, 1, ic}, 0.5f, &dkh);
    // Positions outside the image read as the zero padding. The bounds must be checked before the
    // index is formed, because a column of -1 would otherwise land on the end of the previous row.
    auto input = [&](int64_t i0, int64_t i1, int64_t ch, int64_t n) -> double {
        if (i0 < 0 || i1 < 0 || i0 >= c.in[0] || i1 >= c.in[1]) return 0.0;
        return xh[at(c.in, i0, i1, ch, n)];
    };
    // Results are appended, not indexed, so the loop order has to follow ggml's layout: output
    // column innermost, then row, channel and batch.
    std::vector<double> full, dw;
    for (int64_t n = 0; n < c.in[3]; ++n)
        for (int64_t o = 0; o < c.oc; ++o)
            for (int64_t y = 0; y < oh; ++y)
                for (int64_t xo = 0; xo < ow; ++xo) {
                    // The kernel is not flipped. With width 7, stride 2 and padding 1, output
                    // column 0 reads inputs -1, 0, 1 and output column 3 reads 5, 6, 7; -1 and 7
                    // are padding.
                    double s = 0;
                    for (int64_t ch = 0; ch < ic; ++ch)
                        for (int64_t a = 0; a < c.kh; ++a)
                            for (int64_t b = 0; b < c.kw; ++b)
                                s += kh[at({c.kw, c.kh, ic, c.oc}, b, a, ch, o)] *
                                     input(xo * c.s0 + b * c.d0 - c.p0, y * c.s1 + a * c.d1 - c.p1, ch, n);
                    full.push_back(s);
                }
    for (int64_t n = 0; n < c.in[3]; ++n)
        for (int64_t ch = 0; ch < ic; ++ch)
            for (int64_t y = 0; y < oh; ++y)
                for (int64_t xo = 0; xo < ow; ++xo) {
                    // There is no sum over channels here: filter ch sees only input channel ch.
                    double s = 0;
                    for (int64_t a = 0; a < c.kh; ++a)
                        for (int64_t b = 0; b < c.kw; ++b)
                            s += dkh[at({c.kw, c.kh, 1, ic}, b, a, 0, ch)] *
                                 input(xo * c.s0 + b * c.d0 - c.p0, y * c.s1 + a * c.d1 - c.p1, ch, n);
                    dw.push_back(s);
                }
    ggml_tensor *y = velora::ops::conv_2d_f32(net.ctx(), k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    ggml_tensor *ydw = velora::ops::conv_2d_dw_f32(net.ctx(), dk, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    ggml_tensor *ydd = velora::ops::conv_2d_dw_direct_f32(net.ctx(), dk, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    EXPECT_EQ(y->ne[0], ow);
    EXPECT_EQ(y->ne[1], oh);
    EXPECT_EQ(y->ne[2], c.oc);
    EXPECT_EQ(ydw->ne[2], ic);
    net.compute({y, ydw, ydd});
    // F16 kernels: the im2col and the product run in F16 in the depthwise route.
    const double tol = c.ktype == GGML_TYPE_F16 ? 2e-3 : 1e-5;
    // This bound stays at 1e-5 even for F16 kernels. F16 rounding has a relative error of up to
    // about 5e-4, so it leaves no room for rounding the input to F16; the direct depthwise route
    // is held to the same bound.
    EXPECT_LT(max_rel_diff(Net::read(y), full), 1e-5);
    EXPECT_LT(max_rel_diff(Net::read(ydw), dw), tol);
    EXPECT_LT(max_rel_diff(Net::read(ydd), dw), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Conv2d, testing::ValuesIn(k_conv2d),
                         [](const auto &info) { return std::string(info.param.name); });

// Here n is the batch size and k the kernel length; the input is [len, ic, n].
struct Conv1dCase {
    const char *name;
    int64_t len, ic, oc, n, k;
    int s, p, d;
    ggml_type ktype;
};

void PrintTo(const Conv1dCase &c, std::ostream *os) { *os << c.name; }

class Conv1d : public testing::TestWithParam<Conv1dCase> {};

TEST_P(Conv1d, FullAndDepthwise) {
    const Conv1dCase c = GetParam();
    const int64_t ol = out_len(c.len, c.k, c.s, c.p, c.d);
    Net net;
    Rng rng(11);
    std::vector<float> xh, kh, dkh, dxh;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {c.len, c.ic, c.n}, 1.0f, &xh);
    ggml_tensor *k = net.rand(rng, c.ktype, {c.k, c.ic, c.oc}, 0.5f, &kh);
    ggml_tensor *dk = net.rand(rng, c.ktype, {c.k, 1, c.ic}, 0.5f, &dkh);
    // Only t can leave its range, through padding; ch and n come straight from the loops below.
    auto input = [&](int64_t t, int64_t ch, int64_t n) -> double {
        return (t < 0 || t >= c.len) ? 0.0 : xh[static_cast<size_t>((n * c.ic + ch) * c.len + t)];
    };
    // Both references are appended in the layout [ol, channels, n]. In the strided_dilated case ol
    // is (11 + 4 - 4 - 1) / 2 + 1 = 6; step 0 reads inputs -2, 0, 2 and step 5 reads 8, 10, 12,
    // where -2 and 12 count as zero.
    std::vector<double> full, dw;
    for (int64_t n = 0; n < c.n; ++n)
        for (int64_t o = 0; o < c.oc; ++o)
            for (int64_t t = 0; t < ol; ++t) {
                double s = 0;
                for (int64_t ch = 0; ch < c.ic; ++ch)
                    for (int64_t j = 0; j < c.k; ++j)
                        s += kh[static_cast<size_t>((o * c.ic + ch) * c.k + j)] * input(t * c.s + j * c.d - c.p, ch, n);
                full.push_back(s);
            }
    for (int64_t n = 0; n < c.n; ++n)
        for (int64_t ch = 0; ch < c.ic; ++ch)
            for (int64_t t = 0; t < ol; ++t) {
                double s = 0;
                for (int64_t j = 0; j < c.k; ++j)
                    s += dkh[static_cast<size_t>(ch * c.k + j)] * input(t * c.s + j * c.d - c.p, ch, n);
                dw.push_back(s);
            }
    ggml_tensor *y = velora::ops::conv_1d_f32(net.ctx(), k, x, c.s, c.p, c.d);
    ggml_tensor *ydw = velora::ops::conv_1d_dw_f32(net.ctx(), dk, x, c.s, c.p, c.d);
    EXPECT_EQ(y->ne[0], ol);
    EXPECT_EQ(y->ne[1], c.oc);
    EXPECT_EQ(y->ne[2], c.n);
    EXPECT_EQ(ydw->ne[0], ol);
    EXPECT_EQ(ydw->ne[1], c.ic);
    EXPECT_EQ(ydw->ne[2], c.n);
    net.compute({y, ydw});
    // F16 kernels: im2col in F16 (the input is rounded), accumulation in F32.
    const double tol = c.ktype == GGML_TYPE_F16 ? 2e-3 : 1e-5;
    EXPECT_LT(max_rel_diff(Net::read(y), full), tol);
    // A batched depthwise result must meet 1e-5 whatever the kernel type; only a single F16 entry
    // gets the looser 2e-3. The full convolution above uses the looser bound for F16 at any batch
    // size.
    EXPECT_LT(max_rel_diff(Net::read(ydw), dw), c.n > 1 ? 1e-5 : tol);
}

// The single and batched cases differ only in n, so a failure in one alone points to the handling
// of the batch.
INSTANTIATE_TEST_SUITE_P(Shapes, Conv1d,
                         testing::Values(Conv1dCase{"single", 9, 3, 4, 1, 3, 1, 1, 1, GGML_TYPE_F32},
                                         Conv1dCase{"batched", 9, 3, 4, 2, 3, 1, 1, 1, GGML_TYPE_F32},
                                         Conv1dCase{"strided_dilated", 11, 2, 3, 1, 3, 2, 2, 2, GGML_TYPE_F32},
                                         Conv1dCase{"single_f16", 8, 3, 2, 1, 5, 1, 2, 1, GGML_TYPE_F16},
                                         Conv1dCase{"batched_f16", 8, 3, 2, 3, 5, 1, 2, 1, GGML_TYPE_F16}),
                         [](const auto &info) { return std::string(info.param.name); });

// rel_shift on [a, b] with a = 2b - 1: entry (k, i) for k < b is x(b - 1 - i + k, i).
TEST(RelShift, ReadsTheRelativeColumn) {
    // With b = 4 each row has a = 7 entries. Row i = 0 must start at column 3 and read 3 to 6; row
    // i = 3 must start at column 0 and read 0 to 3.
    const int64_t b = 4, a = 2 * b - 1, c = 2;
    Net net;
    Rng rng(2);
    std::vector<float> xh;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {a, b, c, 1}, 1.0f, &xh);
    const std::vector<float> got = net.compute({velora::ops::rel_shift(net.ctx(), x)});
    ASSERT_EQ(got.size(), static_cast<size_t>(a * b * c));
    // The output keeps all a columns, but only the first b of each row are compared; the test sets
    // no expectation for the rest.
    for (int64_t h = 0; h < c; ++h)
        for (int64_t i = 0; i < b; ++i)
            for (int64_t k = 0; k < b; ++k)
                EXPECT_EQ(got[static_cast<size_t>((h * b + i) * a + k)],
                          xh[static_cast<size_t>((h * b + i) * a + b - 1 - i + k)])
                    << "h " << h << " i " << i << " k " << k;
}

TEST(ChannelAffine, BatchNormAndConvBias) {
    Net net;
    Rng rng(6);
    // bh receives the batch norm's shift and ch the convolution's bias.
    std::vector<float> xh, sh, bh, ch, yh;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {5, 3, 2}, 1.0f, &xh); // [T, C, B]
    ggml_tensor *scale = net.rand(rng, GGML_TYPE_F32, {3}, 1.0f, &sh);
    ggml_tensor *shift = net.rand(rng, GGML_TYPE_F32, {3}, 1.0f, &bh);
    ggml_tensor *y = net.rand(rng, GGML_TYPE_F32, {4, 2, 3, 2}, 1.0f, &yh); // [W, H, C, N]
    ggml_tensor *bias = net.rand(rng, GGML_TYPE_F32, {3}, 1.0f, &ch);
    ggml_tensor *bn = velora::ops::fused_batch_norm(net.ctx(), x, scale, shift);
    ggml_tensor *cb = velora::ops::add_conv_bias(net.ctx(), y, bias);
    // Without a bias the same tensor comes back, so no node is added to the graph.
    EXPECT_EQ(velora::ops::add_conv_bias(net.ctx(), y, nullptr), y);
    net.compute({bn, cb});
    std::vector<double> want_bn, want_cb;
    // Channels are the second dimension, so the channel changes every 5 elements and wraps after
    // 3: element 17 gives 17 / 5 = 3, then 3 % 3 = 0, the first channel of the second batch entry.
    for (size_t i = 0; i < xh.size(); ++i)
        want_bn.push_back(xh[i] * sh[(i / 5) % 3] + bh[(i / 5) % 3]);
    // A plane is 4 * 2 = 8 elements, so element 23 belongs to channel 2 and element 24 to channel
    // 0 of the next image.
    for (size_t i = 0; i < yh.size(); ++i)
        want_cb.push_back(yh[i] + ch[(i / 8) % 3]);
    EXPECT_LT(max_rel_diff(Net::read(bn), want_bn), 1e-6);
    EXPECT_LT(max_rel_diff(Net::read(cb), want_cb), 1e-6);
}

// The tensor itself is returned, so a call can wrap an expression while a graph is built, and a
// null result passes through unchanged.
TEST(Named, SetsAndPassesNull) {
    Net net;
    ggml_tensor *t = ggml_new_tensor_1d(net.ctx(), GGML_TYPE_F32, 3);
    EXPECT_EQ(velora::ops::named(t, "enc.block.0.out"), t);
    EXPECT_STREQ(ggml_get_name(t), "enc.block.0.out");
    EXPECT_EQ(velora::ops::named(nullptr, "x"), nullptr);
}

} // namespace
