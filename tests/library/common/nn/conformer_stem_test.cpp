// Subsampling stem against a plain-C++ reference: output lengths, padding masks, causal trim, the
// kernel choices, names and the projection width check.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/nn/conformer_stem.h"
#include "net_harness.h"
#include "support/log_capture.h"

namespace {

using namespace nettest;
namespace cf = velora::conformer;

// Activations of one batch entry as [channel][frame][frequency].
using Act = std::vector<std::vector<std::vector<double>>>;

Act act(size_t c, size_t t, size_t f) {
    return Act(c, std::vector<std::vector<double>>(t, std::vector<double>(f, 0.0)));
}

// Length after a kernel of 3 with stride 2, rounded down. Nine frames give 5 with padding 1 and 6
// with padding 2.
int64_t out_len(int64_t in, int pad) { return (in + 2 * pad - 3) / 2 + 1; }

// Host copies of the stem weights for three channels and an output width of 6. The vectors for
// conv5 and conv6 biases stay empty, since the stem under test has none there.
struct HostStem {
    int c = 3, d = 6;
    std::vector<float> w0, b0, w2, b2, w3, b3, w5, b5, w6, b6, wo, bo;
};

// 3 x 3 convolution with stride 2 and padding p; kernel [3 (freq), 3 (time), ic, oc] in ggml order.
Act ref_conv3(const Act &in, const std::vector<float> &k, const std::vector<float> &b, int pad, bool depthwise) {
    const size_t ic = in.size(), t = in[0].size(), f = in[0][0].size();
    // Each pair of input and output channels has 9 weights, so 27 weights with one input channel
    // mean three output channels. A depthwise kernel keeps the channel count.
    const size_t oc = depthwise ? ic : k.size() / (9 * ic);
    const size_t ot = static_cast<size_t>(out_len(static_cast<int64_t>(t), pad));
    const size_t of = static_cast<size_t>(out_len(static_cast<int64_t>(f), pad));
    Act out = act(oc, ot, of);
    for (size_t o = 0; o < oc; ++o)
        for (size_t y = 0; y < ot; ++y)
            for (size_t x = 0; x < of; ++x) {
                double s = b.empty() ? 0.0 : b[o];
                // In the depthwise form the loop visits only the input channel with the output's
                // own number.
                for (size_t i = depthwise ? o : 0; i < (depthwise ? o + 1 : ic); ++i)
                    for (int a = 0; a < 3; ++a)
                        for (int e = 0; e < 3; ++e) {
                            // Signed arithmetic is needed because the first positions start before
                            // the input: y = 0, a = 0 and padding 1 give -1. Skipping such
                            // positions has the effect of zero padding.
                            const long ty = static_cast<long>(y * 2) + a - pad, fx = static_cast<long>(x * 2) + e - pad;
                            if (ty < 0 || fx < 0 || ty >= static_cast<long>(t) || fx >= static_cast<long>(f)) continue;
                            // Frequency runs fastest within the kernel, then time. The depthwise
                            // index has no input channel, as each kernel holds just one.
                            const size_t kidx = depthwise ? (o * 3 + a) * 3 + e : ((o * ic + i) * 3 + a) * 3 + e;
                            s += k[kidx] * in[i][ty][fx];
                        }
                out[o][y][x] = s;
            }
    return out;
}

// A 1 x 1 convolution: a matrix of output by input channels applied at each frame and frequency.
// The output channel count follows from the kernel size.
Act ref_pointwise(const Act &in, const std::vector<float> &k, const std::vector<float> &b) {
    const size_t ic = in.size(), oc = k.size() / ic;
    Act out = act(oc, in[0].size(), in[0][0].size());
    for (size_t o = 0; o < oc; ++o)
        for (size_t y = 0; y < in[0].size(); ++y)
            for (size_t x = 0; x < in[0][0].size(); ++x) {
                double s = b.empty() ? 0.0 : b[o];
                for (size_t i = 0; i < ic; ++i)
                    s += k[o * ic + i] * in[i][y][x];
                out[o][y][x] = s;
            }
    return out;
}

void relu(Act &a) {
    for (auto &c : a)
        for (auto &r : c)
            for (double &v : r)
                v = v > 0 ? v : 0;
}

// One factor per frame, applied across the channels and frequencies; m must hold at least as many
// values as there are frames.
void mask_frames(Act &a, const std::vector<float> &m) {
    for (auto &c : a)
        for (size_t y = 0; y < c.size(); ++y)
            for (double &v : c[y])
                v *= m[y];
}

// Zeroes positions at or past the expected extents.
void zero_beyond(Act &a, size_t f, size_t t) {
    // The array keeps its size and only the values change, so the next convolution still has the
    // same input shape but gets nothing from the surplus positions.
    for (auto &c : a)
        for (size_t y = 0; y < c.size(); ++y)
            for (size_t x = 0; x < c[y].size(); ++x)
                if (y >= t || x >= f) c[y][x] = 0;
}

// `masks` asks the builder for its mask tensors. `want_t3` is the frame count after three
// halvings; for the default nine frames these are 9, 5, 3 and 2.
struct StemCase {
    const char *name;
    int frames = 9, mels = 16, batch = 1;
    bool masks = false;
    cf::ConvPolicy policy;
    ggml_type wtype = GGML_TYPE_F32;
    int64_t want_t3 = 2;
    double tol = 1e-4;
};

void PrintTo(const StemCase &c, std::ostream *os) { *os << c.name; }

StemCase named_case(const char *name) {
    StemCase c;
    c.name = name;
    return c;
}

// As with the block cases, the names serve as gtest parameter names and must stay unique.
std::vector<StemCase> stem_cases() {
    std::vector<StemCase> v;
    v.push_back(named_case("plain"));
    {
        StemCase c = named_case("direct_kernels");
        // The three kernel switches are turned on together and must give the same values as the
        // default kernels, within the default tolerance.
        c.policy.direct_conv0 = c.policy.direct_dw_stem = c.policy.pw_stem_f32 = true;
        v.push_back(c);
    }
    {
        StemCase c = named_case("batch_masks");
        c.batch = 2;
        c.masks = true;
        v.push_back(c);
    }
    {
        StemCase c = named_case("batch_extent_masks");
        // Extent masks add two tensors and also move where the existing ones apply, which the
        // reference follows below.
        c.batch = 2;
        c.masks = true;
        c.policy.extent_masks = true;
        v.push_back(c);
    }
    {
        StemCase c = named_case("causal");
        // An odd number of bands makes the padding of 2 produce one surplus position, so the
        // causal trim has something to remove in frequency as well as in time.
        c.mels = 15;
        c.policy.causal_stem = true;
        v.push_back(c);
    }
    {
        StemCase c = named_case("causal_direct_batch_masks");
        c.mels = 15;
        c.frames = 12;
        c.batch = 2;
        c.masks = true;
        c.policy.causal_stem = c.policy.direct_conv0 = c.policy.direct_dw_stem = c.policy.pw_stem_f32 = true;
        // Twelve frames become 7, 4 and then 3.
        c.want_t3 = 3;
        v.push_back(c);
    }
    {
        StemCase c = named_case("long_f16");
        // Frames go 33, 17, 9, 5. The F16 weights call for the wider tolerance.
        c.frames = 33;
        c.wtype = GGML_TYPE_F16;
        c.want_t3 = 5;
        c.tol = 2e-3;
        v.push_back(c);
    }
    return v;
}

class PreEncode : public testing::TestWithParam<StemCase> {};

// Builds the stem in ggml, writes random masks if the case has them, and follows it stage by stage
// in doubles. Besides the final output it checks mask names and shapes and the first ReLU.
TEST_P(PreEncode, MatchesReference) {
    const StemCase c = GetParam();
    const bool causal = c.policy.causal_stem;
    // The causal form pads by 2 on both sides and drops the surplus at the end afterwards, so
    // outputs depend on no later input.
    const int pad = causal ? 2 : 1;
    Net net;
    Rng rng(31);
    HostStem w;
    int64_t f3 = c.mels;
    // The projection needs this width before its weights can be made. Sixteen bands go 8, 4, 2, so
    // with three channels out_w takes 6 inputs; fifteen causal bands go 8, 5, 3 and need 9.
    for (int s = 0; s < 3; ++s)
        f3 = causal ? f3 / 2 + 1 : out_len(f3, pad);
    cf::PreEncodeView view;
    view.conv0_w = net.rand(rng, c.wtype, {3, 3, 1, w.c}, 0.5f, &w.w0);
    view.conv0_b = net.rand(rng, GGML_TYPE_F32, {w.c}, 0.2f, &w.b0);
    // Depthwise kernels have a single input channel in ggml's layout, so this one has the same
    // shape as conv0.
    view.conv2_w = net.rand(rng, c.wtype, {3, 3, 1, w.c}, 0.5f, &w.w2);
    view.conv2_b = net.rand(rng, GGML_TYPE_F32, {w.c}, 0.2f, &w.b2);
    view.conv3_w = net.rand(rng, c.wtype, {1, 1, w.c, w.c}, 0.5f, &w.w3);
    view.conv3_b = net.rand(rng, GGML_TYPE_F32, {w.c}, 0.2f, &w.b3);
    view.conv5_w = net.rand(rng, c.wtype, {3, 3, 1, w.c}, 0.5f, &w.w5);
    view.conv6_w = net.rand(rng, c.wtype, {1, 1, w.c, w.c}, 0.5f, &w.w6); // conv5 and conv6 without biases
    view.out_w = net.rand(rng, c.wtype, {f3 * w.c, w.d}, 0.3f, &w.wo);
    view.out_b = net.rand(rng, GGML_TYPE_F32, {w.d}, 0.2f, &w.bo);
    std::vector<float> mel;
    // Time is the fastest dimension here, with the mel bands after it; the reference swaps the two
    // when it loads the values.
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {c.frames, c.mels, 1, c.batch}, 1.0f, &mel);

    cf::PreEncodeValidMasks masks;
    ggml_tensor *out = cf::build_pre_encode(net.ctx(), view, x, c.policy, "enc.pre", "fam", c.masks ? &masks : nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[0], w.d);
    EXPECT_EQ(out->ne[1], c.want_t3);
    EXPECT_EQ(out->ne[2], c.batch);

    // Masks: which exist, and random 0/1 contents per frame.
    std::vector<ggml_tensor *> mask_list = {masks.valid_s1, masks.valid_s2, masks.valid_s3, masks.extent_s2,
                                            masks.extent_s3};
    // The order must match mask_list above. stage_mask uses the same indices: 0 to 2 for the valid
    // masks, 3 and 4 for the extent masks.
    const char *mask_names[] = {"pre_encode.valid_mask.s1", "pre_encode.valid_mask.s2", "pre_encode.valid_mask.s3",
                                "pre_encode.extent_mask.s2", "pre_encode.extent_mask.s3"};
    std::vector<std::vector<float>> mask_vals(5);
    for (size_t i = 0; i < 5; ++i) {
        // Valid masks exist whenever masks are requested, extent masks only if the policy asks for
        // them as well.
        const bool expected = c.masks && (i < 3 || c.policy.extent_masks);
        ASSERT_EQ(mask_list[i] != nullptr, expected) << mask_names[i];
        if (!expected) continue;
        EXPECT_STREQ(ggml_get_name(mask_list[i]), mask_names[i]);
        EXPECT_TRUE(mask_list[i]->flags & GGML_TENSOR_FLAG_INPUT);
        EXPECT_EQ(mask_list[i]->ne[0], 1);
        EXPECT_EQ(mask_list[i]->ne[3], c.batch);
        for (int64_t j = 0; j < ggml_nelements(mask_list[i]); ++j)
            mask_vals[i].push_back(rng.uni(0, 1) < 0.8f ? 1.0f : 0.0f);
    }
    // The graph is built here instead of inside compute(), so that the ReLU tensor can be found by
    // name and marked before the run.
    ggml_cgraph *gf = net.new_cgraph();
    ggml_build_forward_expand(gf, out);
    ggml_tensor *relu0 = ggml_graph_get_tensor(gf, "enc.pre.relu0");
    ASSERT_NE(relu0, nullptr);
    // Marking the tensor as an output keeps the graph allocator from reusing its memory for later
    // results, so it can be read after the run.
    ggml_set_output(relu0);
    const std::vector<float> got = net.compute(
        {out},
        [&] {
            for (size_t i = 0; i < 5; ++i)
                if (!mask_vals[i].empty()) Net::write_f32(mask_list[i], mask_vals[i]);
        },
        gf);

    std::vector<double> want;
    for (int b = 0; b < c.batch; ++b) {
        // Picks the part of mask i that belongs to batch entry b. A mask that wasn't created
        // counts as all ones, so the reference can apply it without a check.
        auto stage_mask = [&](size_t i, size_t frames) {
            std::vector<float> m(frames, 1.0f);
            if (!mask_vals[i].empty())
                for (size_t j = 0; j < frames; ++j)
                    m[j] = mask_vals[i][static_cast<size_t>(b) * frames + j];
            return m;
        };
        Act a = act(1, static_cast<size_t>(c.frames), static_cast<size_t>(c.mels));
        for (int t = 0; t < c.frames; ++t)
            for (int f = 0; f < c.mels; ++f)
                a[0][t][f] = mel[static_cast<size_t>((b * c.mels + f) * c.frames + t)];
        // These follow the extents that a causal stem should keep. The arrays themselves stay
        // larger until the last stage, so their sizes can't be used for this.
        size_t ef = static_cast<size_t>(c.mels), et = static_cast<size_t>(c.frames);
        a = ref_conv3(a, w.w0, w.b0, pad, false);
        relu(a);
        mask_frames(a, stage_mask(0, a[0].size()));
        if (causal) {
            // Fifteen bands leave 8 valid positions while the padded convolution gives 9, so the
            // last one is zeroed.
            ef = ef / 2 + 1;
            et = et / 2 + 1;
            zero_beyond(a, ef, et);
        }
        // Without masks the reference holds the plain ReLU result at this point, with at most the
        // causal surplus zeroed, so it can be compared with the graph's tensor.
        if (b == 0 && !c.masks) {
            // The stage-1 activations as the graph holds them, extra trailing positions zeroed.
            const std::vector<float> r0 = Net::read(relu0);
            ASSERT_EQ(static_cast<size_t>(relu0->ne[0]), a[0][0].size());
            ASSERT_EQ(static_cast<size_t>(relu0->ne[1]), a[0].size());
            std::vector<double> flat0;
            for (auto &ch : a)
                for (auto &row : ch)
                    flat0.insert(flat0.end(), row.begin(), row.end());
            flat0.resize(r0.size() / static_cast<size_t>(c.batch));
            // ggml_conv_2d rounds through F16 on the CPU backend.
            EXPECT_LT(max_rel_diff(std::vector<float>(r0.begin(), r0.begin() + static_cast<long>(flat0.size())), flat0),
                      c.policy.direct_conv0 ? c.tol : 1e-3);
            // The surplus of one holds for odd sizes: 9 frames give 6 outputs against 5 valid. An
            // even size such as 12 gives 7 for both, so a new causal case without masks needs odd
            // frames and bands.
            if (causal) {
                EXPECT_EQ(a[0].size(), et + 1);
                EXPECT_EQ(a[0][0].size(), ef + 1);
            }
        }
        a = ref_conv3(a, w.w2, w.b2, pad, true);
        // With extent masks the valid mask acts between the depthwise and the pointwise step, and
        // the extent mask takes its place after the ReLU. Without them the valid mask itself acts
        // after the ReLU.
        if (c.policy.extent_masks) mask_frames(a, stage_mask(1, a[0].size()));
        a = ref_pointwise(a, w.w3, w.b3);
        relu(a);
        mask_frames(a, stage_mask(c.policy.extent_masks ? 3 : 1, a[0].size()));
        if (causal) {
            ef = ef / 2 + 1;
            et = et / 2 + 1;
            zero_beyond(a, ef, et);
        }
        // The third stage repeats the second with masks 2 and 4. The empty vector stands for the
        // missing bias.
        a = ref_conv3(a, w.w5, {}, pad, true);
        if (c.policy.extent_masks) mask_frames(a, stage_mask(2, a[0].size()));
        a = ref_pointwise(a, w.w6, {});
        relu(a);
        mask_frames(a, stage_mask(c.policy.extent_masks ? 4 : 2, a[0].size()));
        if (causal) {
            ef = ef / 2 + 1;
            et = et / 2 + 1;
            // The surplus is now cut off instead of zeroed, because the extra bands would
            // otherwise widen the projection's input. Fifteen bands end as 4 positions, of which 3
            // remain.
            for (auto &ch : a) {
                ch.resize(std::min(ch.size(), et));
                for (auto &row : ch)
                    row.resize(std::min(row.size(), ef));
            }
        }
        ASSERT_EQ(a[0].size(), static_cast<size_t>(c.want_t3));
        ASSERT_EQ(a[0][0].size(), static_cast<size_t>(f3));
        // Each frame is flattened channel by channel with frequency running fastest. With f3 = 2,
        // channel 2 and frequency 1 go to column 2 * 2 + 1 = 5. Another order would pair the
        // features with the wrong weights.
        Mat feats = zeros(a[0].size(), static_cast<size_t>(f3 * w.c));
        for (size_t ch = 0; ch < a.size(); ++ch)
            for (size_t t = 0; t < a[ch].size(); ++t)
                for (size_t f = 0; f < a[ch][t].size(); ++f)
                    feats[t][ch * static_cast<size_t>(f3) + f] = a[ch][t][f];
        append_frames(want, ref_linear(feats, w.wo, &w.bo, static_cast<size_t>(w.d)));
    }
    EXPECT_LT(max_rel_diff(got, want), c.tol);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreEncode, testing::ValuesIn(stem_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The smallest stem the error and name tests need: two channels, no biases, F32 weights and one
// input of 9 frames by 16 bands.
struct MinimalStem {
    Net net;
    Rng rng{3};
    cf::PreEncodeView view;
    ggml_tensor *mel = nullptr;
    // `out_in` is the input width of the projection. Sixteen bands shrink to 2, and 2 x 2 channels
    // make 4 the only width that fits.
    explicit MinimalStem(int64_t out_in) {
        // Host copies are not used by these tests, so one scratch vector takes them all.
        std::vector<float> h;
        view.conv0_w = net.rand(rng, GGML_TYPE_F32, {3, 3, 1, 2}, 0.5f, &h);
        view.conv2_w = net.rand(rng, GGML_TYPE_F32, {3, 3, 1, 2}, 0.5f, &h);
        view.conv3_w = net.rand(rng, GGML_TYPE_F32, {1, 1, 2, 2}, 0.5f, &h);
        view.conv5_w = net.rand(rng, GGML_TYPE_F32, {3, 3, 1, 2}, 0.5f, &h);
        view.conv6_w = net.rand(rng, GGML_TYPE_F32, {1, 1, 2, 2}, 0.5f, &h);
        view.out_w = net.rand(rng, GGML_TYPE_F32, {out_in, 4}, 0.5f, &h);
        mel = net.rand(rng, GGML_TYPE_F32, {9, 16, 1, 1}, 1.0f, &h);
    }
};

TEST(PreEncodeErrors, ProjectionWidthMismatch) {
    // A null family must fall back to "conformer" in the message. The casts give both list
    // elements the same type, which the loop needs to deduce one.
    for (const char *family : {static_cast<const char *>("parakeet"), static_cast<const char *>(nullptr)}) {
        MinimalStem s(5); // 2 frequencies x 2 channels = 4 expected
        // The capture has to exist before the call, since the error is logged while the stem is
        // being built.
        velora_test::LogCapture log;
        EXPECT_EQ(cf::build_pre_encode(s.net.ctx(), s.view, s.mel, {}, nullptr, family, nullptr), nullptr);
        const std::string want = std::string(family != nullptr ? family : "conformer") +
                                 " encoder: pre_encode_in mismatch: F'*C=4 but out_w expects 5";
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, want)) << want;
    }
}

TEST(PreEncodeNames, OnlyWithPrefix) {
    // Fourteen names, of which thirteen are expected: the projection has no bias, so its product
    // is already the final output and carries that name.
    const char *suffixes[] = {"mel_t", "conv0", "relu0",    "conv2",    "conv3", "relu3",  "conv5",
                              "conv6", "relu6", "permuted", "flat_pre", "flat",  "linear", "out"};
    // Without a prefix the count must be zero, so no tensor may get a name that starts with
    // "enc.pre." on its own.
    for (const bool prefixed : {true, false}) {
        MinimalStem s(4);
        ggml_tensor *out =
            cf::build_pre_encode(s.net.ctx(), s.view, s.mel, {}, prefixed ? "enc.pre" : nullptr, nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        size_t found = 0;
        // Walks through the tensors of the whole context, so intermediate results are found too. A
        // name used twice would push the count above the expected one.
        for (ggml_tensor *t = ggml_get_first_tensor(s.net.ctx()); t != nullptr;
             t = ggml_get_next_tensor(s.net.ctx(), t))
            for (const char *suf : suffixes)
                if (std::string(ggml_get_name(t)) == std::string("enc.pre.") + suf) ++found;
        EXPECT_EQ(found, prefixed ? std::size(suffixes) - 1 : 0u)
            << "prefixed " << prefixed; // no out_b: "linear" is "out"
        if (prefixed) {
            EXPECT_STREQ(ggml_get_name(out), "enc.pre.out");
        }
    }
}

} // namespace

namespace {

// The fused first stage (convolution, ReLU, row mask, depthwise convolution in one operation) gives
// the values of the stem built stage by stage, bit for bit, with and without masks, and keeps the
// first convolution's output out of the graph.
TEST(PreEncodeFused, SameValuesAsTheStagedStem) {
    // The sizes mix odd and even frames and bands, with one to four threads, so that the borders
    // and the division of work vary between cases.
    const struct {
        int64_t frames, mels, batch;
        ggml_type wtype;
        bool biases, masks, extent_masks;
        int threads;
    } cases[] = {
        {9, 16, 1, GGML_TYPE_F32, true, false, false, 1}, {33, 15, 2, GGML_TYPE_F16, true, true, false, 3},
        {4, 7, 1, GGML_TYPE_F32, false, false, false, 2}, {61, 80, 1, GGML_TYPE_F16, false, true, false, 4},
        {20, 9, 2, GGML_TYPE_F32, true, true, true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << "x" << c.mels << " batch " << c.batch << " masks " << c.masks
                                        << " threads " << c.threads);
        Net net;
        ggml_backend_cpu_set_n_threads(net.backend(), c.threads);
        Rng rng(static_cast<uint32_t>(c.frames * 7 + c.mels));
        std::vector<float> h;
        // Five channels can't be shared out evenly among 2, 3 or 4 threads.
        const int64_t ch = 5;
        cf::PreEncodeView view;
        view.conv0_w = net.rand(rng, c.wtype, {3, 3, 1, ch}, 0.5f, &h);
        view.conv2_w = net.rand(rng, c.wtype, {3, 3, 1, ch}, 0.5f, &h);
        // Only conv0 and conv2 get optional biases, as these are the convolutions that the fused
        // operation covers. No projection weight is set, so none takes part in the comparison.
        if (c.biases) {
            view.conv0_b = net.rand(rng, GGML_TYPE_F32, {ch}, 0.2f, &h);
            view.conv2_b = net.rand(rng, GGML_TYPE_F32, {ch}, 0.2f, &h);
        }
        view.conv3_w = net.rand(rng, c.wtype, {1, 1, ch, ch}, 0.5f, &h);
        view.conv5_w = net.rand(rng, c.wtype, {3, 3, 1, ch}, 0.5f, &h);
        view.conv6_w = net.rand(rng, c.wtype, {1, 1, ch, ch}, 0.5f, &h);
        ggml_tensor *mel = net.rand(rng, GGML_TYPE_F32, {c.frames, c.mels, 1, c.batch}, 1.0f, &h);
        net.upload(); // weights in a CPU buffer: both stems take the operations of our own
        cf::ConvPolicy staged_policy;
        staged_policy.extent_masks = c.extent_masks;
        // Copied from the staged policy so that the two differ in the fused switch alone.
        cf::ConvPolicy fused_policy = staged_policy;
        fused_policy.fused_stem = true;
        cf::PreEncodeValidMasks staged_masks, fused_masks;
        // Both stems share the context, the weights and the input; the prefixes keep their tensors
        // apart for the lookups below.
        ggml_tensor *staged = cf::build_pre_encode(net.ctx(), view, mel, staged_policy, "staged", nullptr,
                                                   c.masks ? &staged_masks : nullptr);
        ggml_tensor *one = cf::build_pre_encode(net.ctx(), view, mel, fused_policy, "fused", nullptr,
                                                c.masks ? &fused_masks : nullptr);
        ASSERT_NE(staged, nullptr);
        ASSERT_NE(one, nullptr);
        ASSERT_TRUE(ggml_are_same_shape(staged, one));
        EXPECT_EQ(ggml_get_tensor(net.ctx(), "fused.relu0"), nullptr);
        EXPECT_NE(ggml_get_tensor(net.ctx(), "staged.relu0"), nullptr);
        // The same random 0/1 rows in each stem's masks.
        const std::pair<ggml_tensor *, ggml_tensor *> mask_pairs[] = {
            {staged_masks.valid_s1, fused_masks.valid_s1},   {staged_masks.valid_s2, fused_masks.valid_s2},
            {staged_masks.valid_s3, fused_masks.valid_s3},   {staged_masks.extent_s2, fused_masks.extent_s2},
            {staged_masks.extent_s3, fused_masks.extent_s3},
        };
        std::vector<std::vector<float>> mask_values;
        for (const auto &m : mask_pairs) {
            ASSERT_EQ(m.first != nullptr, m.second != nullptr);
            if (m.first == nullptr) continue;
            ASSERT_TRUE(ggml_are_same_shape(m.first, m.second));
            // Mask names don't include the prefix, so the two stems' masks carry equal names in
            // one context. They are therefore reached through the pointers, not by name.
            EXPECT_STREQ(ggml_get_name(m.first), ggml_get_name(m.second));
            std::vector<float> v(static_cast<size_t>(ggml_nelements(m.first)));
            for (float &x : v)
                x = rng.uni(0, 1) < 0.7f ? 1.0f : 0.0f;
            mask_values.push_back(v);
        }
        // If both stems left out their masks, the pairs above would still match; this check
        // catches that.
        EXPECT_EQ(staged_masks.valid_s1 != nullptr, c.masks);
        // Both results come from one run. The counter moves only for masks that exist, just as
        // mask_values was filled, so the values stay lined up with their pairs.
        net.compute({staged, one}, [&] {
            size_t i = 0;
            for (const auto &m : mask_pairs) {
                if (m.first == nullptr) continue;
                Net::write_f32(m.first, mask_values[i]);
                Net::write_f32(m.second, mask_values[i]);
                ++i;
            }
        });
        const std::vector<float> a = Net::read(staged), b = Net::read(one);
        ASSERT_EQ(a.size(), b.size());
        // The comparison is exact, with no tolerance, so even a different order of additions in
        // the fused operation can fail it. A NaN fails as well, since it doesn't equal itself.
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(a[i], b[i]) << i;
    }
}

} // namespace
