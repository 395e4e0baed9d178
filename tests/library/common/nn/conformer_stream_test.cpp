// Conformer block streaming caches, the projected-position input, the observer, the geometry
// errors, the causal convolution over chunks and the kernel switches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/nn/conformer.h"
#include "conformer_ref.h"
#include "net_harness.h"
#include "support/log_capture.h"

namespace {

using namespace nettest;
namespace cf = velora::conformer;

cf::BlockParams base_params(const HostBlock &w) {
    cf::BlockParams bp;
    bp.d_model = w.d;
    bp.n_heads = w.heads;
    bp.conv_kernel = w.kernel;
    return bp;
}

// Time-major [frames, d] host tensor as frames.
Mat time_major(const std::vector<float> &v, int frames, int d) {
    // Channel c starts at c * frames, so with 4 frames the value of channel 2 at frame 1 is v[9].
    // Each row of the result is one frame, the form the reference functions take.
    Mat m = zeros(frames, d);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < d; ++c)
            m[f][c] = v[static_cast<size_t>(c * frames + f)];
    return m;
}

// Joins a and b in time order and keeps the newest rows: 4 cached rows, 3 new ones and keep 4
// leave 1 old row and the 3 new ones. keep must not exceed the rows of both together, or the start
// iterator falls before the beginning.
Mat last_rows(const Mat &a, const Mat &b, size_t keep) {
    Mat all = a;
    all.insert(all.end(), b.begin(), b.end());
    return Mat(all.end() - static_cast<long>(keep), all.end());
}

std::vector<double> flat(const Mat &m) {
    std::vector<double> v;
    append_frames(v, m);
    return v;
}

// Inverse of time_major: writes channel 0 of every row, then channel 1, and so on, to match a
// tensor of shape {frames, d}. An empty matrix gives an empty vector.
std::vector<double> flat_time_major(const Mat &m) {
    std::vector<double> v;
    const size_t d = m.empty() ? 0 : m[0].size();
    for (size_t c = 0; c < d; ++c)
        for (const auto &row : m)
            v.push_back(row[c]);
    return v;
}

// frames is the chunk length, cache the number of cached attention frames. With kv_mode the cache
// holds keys and values that are already projected; otherwise it holds normalised attention input
// that is projected again with the chunk.
struct StreamCase {
    const char *name;
    int frames;
    int cache;
    bool kv_mode;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class ConformerStreaming : public testing::TestWithParam<StreamCase> {};

// One chunk with the previous chunk's caches: the output and every next cache match the reference.
TEST_P(ConformerStreaming, ChunkAndNextCaches) {
    const StreamCase c = GetParam();
    Net net;
    Rng rng(99);
    BlockWeights bw = make_block_weights(net, rng, GGML_TYPE_F32, false, true);
    const HostBlock &w = bw.host;
    const int d = w.d, t = c.frames, lc = c.cache, pl = w.kernel - 1;
    // One position for each distance between a query and a key: t queries against lc + t keys need
    // t + (lc + t) - 1, so 3 frames with 4 cached give 9.
    const int p = t + (lc + t) - 1;

    std::vector<float> xh, ph, ch, cch, kch, vch;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {d, t, 1}, 1.0f, &xh);
    ggml_tensor *pos = net.rand(rng, GGML_TYPE_F32, {d, p}, 1.0f, &ph);
    cf::BlockParams bp = base_params(w);
    // Set in kv mode as well, although the reference then takes its cached keys and values from
    // kch and vch alone. The block must therefore give the K/V caches precedence.
    bp.ctx_cache_in = net.rand(rng, GGML_TYPE_F32, {d, lc}, 1.0f, &ch);
    // All kernel - 1 padding frames lie on the left, so an output frame depends on no later frame
    // and the pl frames before a chunk are all the history the convolution needs.
    bp.conv_pad_left = pl;
    bp.conv_pad_right = 0;
    bp.conv_cache_in = net.rand(rng, GGML_TYPE_F32, {pl, d}, 0.5f, &cch);
    // The output caches start at zero while the expected contents come from random data, so a
    // cache that is never written fails its comparison.
    std::vector<float> zc(static_cast<size_t>(d * lc), 0.0f), zconv(static_cast<size_t>(pl * d), 0.0f);
    bp.conv_cache_out = net.data(GGML_TYPE_F32, {pl, d}, zconv);
    if (c.kv_mode) {
        bp.k_cache_in = net.rand(rng, GGML_TYPE_F32, {d, lc}, 1.0f, &kch);
        bp.v_cache_in = net.rand(rng, GGML_TYPE_F32, {d, lc}, 1.0f, &vch);
        std::vector<float> z1 = zc, z2 = zc;
        bp.k_cache_out = net.data(GGML_TYPE_F32, {d, lc}, z1);
        bp.v_cache_out = net.data(GGML_TYPE_F32, {d, lc}, z2);
    } else {
        bp.ctx_cache_out = net.data(GGML_TYPE_F32, {d, lc}, zc);
    }
    // The graph is made before the block because the block records its cache writes in it. The
    // same graph must go to compute, which then runs those writes along with the output; the cache
    // tensors are read only after that.
    ggml_cgraph *gf = net.new_cgraph();
    bp.cache_graph = gf;
    ggml_tensor *out = cf::build_conformer_block(net.ctx(), x, pos, bw.view, bp, nullptr);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = net.compute({out}, {}, gf);

    const Mat xb = frames_of(xh, d, t, 0), pe = frames_of(ph, d, p, 0), cache = frames_of(ch, d, lc, 0);
    const Mat x1 = ref_macaron(xb, w.n1w, w.n1b, w.f1w1, w.f1b1, w.f1w2, w.f1b2, w.ff, d);
    // The normalised frames serve as queries and as the source of the new keys and values, and it
    // is these, not x1, that the context cache keeps.
    const Mat hn = ref_layer_norm(x1, &w.naw, opt(w.nab), 1e-5);
    Mat k, v;
    const Mat knew = ref_linear(hn, w.kw, opt(w.kb), d), vnew = ref_linear(hn, w.vw, opt(w.vb), d);
    // Cached keys and values go in front of those projected from this chunk and are not projected
    // again. In context mode the cached frames and hn are joined first and projected together.
    // Both ways give lc + t rows, oldest first.
    if (c.kv_mode) {
        k = frames_of(kch, d, lc, 0);
        v = frames_of(vch, d, lc, 0);
        k.insert(k.end(), knew.begin(), knew.end());
        v.insert(v.end(), vnew.begin(), vnew.end());
    } else {
        Mat kv = cache;
        kv.insert(kv.end(), hn.begin(), hn.end());
        k = ref_linear(kv, w.kw, opt(w.kb), d);
        v = ref_linear(kv, w.vw, opt(w.vb), d);
    }
    const Mat x2 = add(x1, ref_rel_attention(w, hn, k, v, pe, {}));
    const Mat conv_cache = time_major(cch, pl, d);
    std::vector<double> glu;
    RefConvSpec cs;
    cs.pad_left = pl;
    cs.pad_right = 0;
    cs.cache = &conv_cache;
    // Receives the gated frames of this chunk; the next convolution cache is built from them and
    // not from the module's input or output.
    cs.glu_out = &glu;
    const Mat x3 = add(x2, ref_conv_module(w, ref_layer_norm(x2, &w.ncw, opt(w.ncb), 1e-5), cs));
    const Mat x4 = ref_macaron(x3, w.n2w, w.n2b, w.f2w1, w.f2b1, w.f2w2, w.f2b2, w.ff, d);
    EXPECT_LT(max_rel_diff(got, flat(ref_layer_norm(x4, &w.now, opt(w.nob), 1e-5))), 1e-5);

    const Mat glu_frames = frames_of_d(glu, d, t, 0);
    // The cache tensor has time as its first dimension, so the expected rows are written channel
    // by channel. Joining the old cache with the new frames also covers a chunk shorter than pl.
    EXPECT_LT(max_rel_diff(Net::read(bp.conv_cache_out), flat_time_major(last_rows(conv_cache, glu_frames, pl))), 1e-5);
    if (c.kv_mode) {
        EXPECT_LT(max_rel_diff(Net::read(bp.k_cache_out), flat(Mat(k.end() - lc, k.end()))), 1e-5);
        EXPECT_LT(max_rel_diff(Net::read(bp.v_cache_out), flat(Mat(v.end() - lc, v.end()))), 1e-5);
    } else {
        EXPECT_LT(max_rel_diff(Net::read(bp.ctx_cache_out), flat(last_rows(cache, hn, lc))), 1e-5);
    }
}

// Each mode runs with a chunk shorter and one longer than the cache. With 3 frames and 4 cached,
// the next cache keeps 1 old frame; with 5 frames and 4 cached, nothing old remains and the
// chunk's first frame is left out too.
INSTANTIATE_TEST_SUITE_P(Caches, ConformerStreaming,
                         testing::Values(StreamCase{"context_short_chunk", 3, 4, false},
                                         StreamCase{"context_long_chunk", 5, 4, false},
                                         StreamCase{"kv_short_chunk", 2, 4, true},
                                         StreamCase{"kv_long_chunk", 4, 3, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Without cache_graph no cache is written.
TEST(ConformerStreaming, NoCacheGraphWritesNothing) {
    Net net;
    Rng rng(5);
    BlockWeights bw = make_block_weights(net, rng, GGML_TYPE_F32, false, true);
    const int d = bw.host.d, t = 3, lc = 4;
    cf::BlockParams bp = base_params(bw.host);
    std::vector<float> xh, ph, ch;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {d, t, 1}, 1.0f, &xh);
    ggml_tensor *pos = net.rand(rng, GGML_TYPE_F32, {d, t + lc + t - 1}, 1.0f, &ph);
    bp.ctx_cache_in = net.rand(rng, GGML_TYPE_F32, {d, lc}, 1.0f, &ch);
    // A write would replace the 7s with frame data. Without one the tensor is untouched, so the
    // comparison can be exact.
    std::vector<float> sentinel(static_cast<size_t>(d * lc), 7.0f);
    bp.ctx_cache_out = net.data(GGML_TYPE_F32, {d, lc}, sentinel);
    ggml_tensor *out = cf::build_conformer_block(net.ctx(), x, pos, bw.view, bp, nullptr);
    ASSERT_NE(out, nullptr);
    net.compute({out});
    for (float e : Net::read(bp.ctx_cache_out))
        ASSERT_EQ(e, 7.0f);
}

// A positional table projected by the caller gives the block's own result.
TEST(ConformerBlockInputs, ProjectedPositionsMatchOwnProjection) {
    for (const bool flash : {false, true}) {
        Net net;
        Rng rng(17);
        BlockWeights bw = make_block_weights(net, rng, GGML_TYPE_F32, false, true);
        const HostBlock &w = bw.host;
        const int d = w.d, t = 4, p = 2 * t - 1, dh = d / w.heads;
        std::vector<float> xh, ph;
        ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {d, t, 1}, 1.0f, &xh);
        ggml_tensor *pos = net.rand(rng, GGML_TYPE_F32, {d, p}, 1.0f, &ph);
        const Mat pp = ref_linear(frames_of(ph, d, p, 0), w.pw, nullptr, d);
        std::vector<float> proj(static_cast<size_t>(dh * p * w.heads));
        // Reorders the projection from position rows to one block per head, the {dh, p, heads}
        // layout of pos_proj. With dh = 4 and p = 7, element 3 of head 1 at position 2 goes from
        // pp[2][7] to proj[39].
        for (int h = 0; h < w.heads; ++h)
            for (int k = 0; k < p; ++k)
                for (int e = 0; e < dh; ++e)
                    proj[static_cast<size_t>((h * p + k) * dh + e)] = static_cast<float>(pp[k][h * dh + e]);
        cf::BlockParams bp = base_params(w);
        bp.flash_attn = flash;
        const std::vector<float> own =
            net.compute({cf::build_conformer_block(net.ctx(), x, pos, bw.view, bp, nullptr)});
        net.new_graph();
        bp.pos_proj = net.data(GGML_TYPE_F32, {dh, p, w.heads, 1}, proj);
        // The copy leaves bw.view intact. With neither the weight nor the raw table passed in, the
        // result can only come from pos_proj.
        cf::BlockView view = bw.view;
        view.linear_pos_w = nullptr;
        const std::vector<float> given =
            net.compute({cf::build_conformer_block(net.ctx(), x, nullptr, view, bp, nullptr)});
        EXPECT_LT(max_rel_diff(given, std::vector<double>(own.begin(), own.end())), 1e-5) << "flash " << flash;
    }
}

struct Seen {
    std::vector<std::string> names;
    std::vector<ggml_tensor *> tensors;
};

// Callback for BlockObserver: user must point to a live Seen. The name is copied into a string,
// while the tensor stays owned by its ggml context.
void record(void *user, const char *name, ggml_tensor *t) {
    static_cast<Seen *>(user)->names.push_back(name);
    static_cast<Seen *>(user)->tensors.push_back(t);
}

TEST(ConformerBlockObserver, SeesEveryStageInOrder) {
    Net net;
    Rng rng(3);
    BlockWeights bw = make_block_weights(net, rng, GGML_TYPE_F32, false, true);
    std::vector<float> xh, ph;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {8, 3, 1}, 1.0f, &xh);
    ggml_tensor *pos = net.rand(rng, GGML_TYPE_F32, {8, 5}, 1.0f, &ph);
    Seen seen;
    const cf::BlockObserver obs{record, &seen};
    ggml_tensor *out = cf::build_conformer_block(net.ctx(), x, pos, bw.view, base_params(bw.host), &obs);
    // No compute runs in this test: the callback fires while the graph is being built, so the
    // tensors it sees hold no results yet.
    EXPECT_EQ(seen.names, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
    ASSERT_EQ(seen.tensors.size(), 5u);
    EXPECT_EQ(seen.tensors.back(), out);
    // A record without a callback is ignored.
    const cf::BlockObserver empty{nullptr, &seen};
    EXPECT_NE(cf::build_conformer_block(net.ctx(), x, pos, bw.view, base_params(bw.host), &empty), nullptr);
    EXPECT_EQ(seen.names.size(), 5u);
}

// Returns what fn writes to stderr. GoogleTest allows one stderr capture at a time, so fn must not
// start its own.
std::string captured_stderr_of(const std::function<void()> &fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST(ConformerAttentionErrors, RectangularPositionLength) {
    Net net;
    Rng rng(8);
    BlockWeights bw = make_block_weights(net, rng, GGML_TYPE_F32, false, true);
    std::vector<float> kvh, qh, ph;
    // Keys and queries are passed separately with different lengths: 6 key frames and 2 query
    // frames need 2 + 6 - 1 = 7 positions, and the table has 6.
    ggml_tensor *kv = net.rand(rng, GGML_TYPE_F32, {8, 6, 1}, 1.0f, &kvh);
    ggml_tensor *q = net.rand(rng, GGML_TYPE_F32, {8, 2, 1}, 1.0f, &qh);
    ggml_tensor *pos = net.rand(rng, GGML_TYPE_F32, {8, 6}, 1.0f, &ph);
    // A non-null marker that is never dereferenced. The null check below then passes only if the
    // call really returned null.
    ggml_tensor *r = reinterpret_cast<ggml_tensor *>(1);
    const std::string err = captured_stderr_of(
        [&] { r = cf::rel_pos_mhsa(net.ctx(), kv, pos, bw.view, base_params(bw.host), q, nullptr, nullptr); });
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err, "conformer rel_pos_mhsa: rectangular pos_emb length 6 != T_q + T_kv - 1 = 7\n");
}

// The block returns NULL instead of feeding a missing attention result into the residual add.
TEST(ConformerAttentionErrors, BlockReturnsNullWhenAttentionFails) {
    Net net;
    Rng rng(8);
    BlockWeights bw = make_block_weights(net, rng, GGML_TYPE_F32, false, true);
    std::vector<float> xh, ph, ch;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {8, 3, 1}, 1.0f, &xh);
    ggml_tensor *pos = net.rand(rng, GGML_TYPE_F32, {8, 5}, 1.0f, &ph); // needs 3 + 7 - 1 = 9
    cf::BlockParams bp = base_params(bw.host);
    // The 4 cached frames raise the key count from 3 to 7. Without them the 5 positions would be
    // the right length, so the error comes from the cache.
    bp.ctx_cache_in = net.rand(rng, GGML_TYPE_F32, {8, 4}, 1.0f, &ch);
    Seen seen;
    const cf::BlockObserver obs{record, &seen};
    ggml_tensor *r = reinterpret_cast<ggml_tensor *>(1);
    const std::string err =
        captured_stderr_of([&] { r = cf::build_conformer_block(net.ctx(), x, pos, bw.view, bp, &obs); });
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err, "conformer rel_pos_mhsa: rectangular pos_emb length 5 != T_q + T_kv - 1 = 9\n");
    // The first feed-forward was reported before attention failed; no later stage may be, since
    // the block stops there.
    EXPECT_EQ(seen.names, std::vector<std::string>{"after_ff1"});
}

// One windowed setup that rel_pos_mhsa must refuse, with the exact stderr text, newline included.
// In the messages T is frames, C chunk, W window, and N the number of chunks the sequence needs,
// not the number the mask has.
struct WindowError {
    const char *name;
    // A fitting set has chunk + window - 1 positions, as in 2 + 3 - 1 = 4; pad may be zero but not
    // negative.
    int frames, chunk, window, pad, pos;
    // Mask shape {mask_w, mask_c, 1, mask_n}: window, chunk and number of chunks, the last rounded
    // up, so 5 frames in chunks of 2 need 3. A mask_w of 0 leaves the mask out.
    int mask_w, mask_c, mask_n;
    const char *message;
};

void PrintTo(const WindowError &c, std::ostream *os) { *os << c.name; }

class WindowGeometry : public testing::TestWithParam<WindowError> {};

TEST_P(WindowGeometry, RefusedWithMessage) {
    const WindowError c = GetParam();
    Net net;
    Rng rng(4);
    BlockWeights bw = make_block_weights(net, rng, GGML_TYPE_F32, false, true);
    std::vector<float> xh, ph, mh;
    ggml_tensor *x = net.rand(rng, GGML_TYPE_F32, {8, c.frames, 1}, 1.0f, &xh);
    ggml_tensor *pos = net.rand(rng, GGML_TYPE_F32, {8, c.pos}, 1.0f, &ph);
    cf::BlockParams bp = base_params(bw.host);
    bp.window_chunk = c.chunk;
    bp.window_len = c.window;
    bp.window_pad = c.pad;
    if (c.mask_w > 0) bp.chunked_mask = net.rand(rng, GGML_TYPE_F32, {c.mask_w, c.mask_c, 1, c.mask_n}, 0.0f, &mh);
    ggml_tensor *r = reinterpret_cast<ggml_tensor *>(1);
    const std::string err =
        captured_stderr_of([&] { r = cf::rel_pos_mhsa(net.ctx(), x, pos, bw.view, bp, nullptr, nullptr, nullptr); });
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err, c.message);
}

// The first five cases are stopped by the geometry check. The last two pass it and fail on the
// windows themselves: a window of 6 does not fit into 3 unpadded frames, and with 6 frames,
// windows of 3 starting at 0 and 2 fit, but the third chunk's would start at 4 and need a frame
// past the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowGeometry,
    testing::Values(
        WindowError{"no_window", 5, 2, 0, 0, 4, 1, 2, 3,
                    "conformer rel_pos_mhsa: invalid windowed attention geometry (T=5 B=1 C=2 W=0 N=3 pos=4)\n"},
        WindowError{"negative_pad", 5, 2, 3, -1, 4, 3, 2, 3,
                    "conformer rel_pos_mhsa: invalid windowed attention geometry (T=5 B=1 C=2 W=3 N=3 pos=4)\n"},
        WindowError{"position_length", 5, 2, 3, 0, 5, 3, 2, 3,
                    "conformer rel_pos_mhsa: invalid windowed attention geometry (T=5 B=1 C=2 W=3 N=3 pos=5)\n"},
        WindowError{"missing_mask", 5, 2, 3, 0, 4, 0, 0, 0,
                    "conformer rel_pos_mhsa: invalid windowed attention geometry (T=5 B=1 C=2 W=3 N=3 pos=4)\n"},
        WindowError{"mask_chunks", 5, 2, 3, 0, 4, 3, 2, 2,
                    "conformer rel_pos_mhsa: invalid windowed attention geometry (T=5 B=1 C=2 W=3 N=3 pos=4)\n"},
        WindowError{"window_longer_than_sequence", 3, 3, 6, 0, 8, 6, 3, 1,
                    "conformer rel_pos_mhsa: im2col produced too few chunk windows\n"},
        WindowError{"too_few_windows", 6, 2, 3, 0, 4, 3, 2, 3,
                    "conformer rel_pos_mhsa: im2col produced too few chunk windows\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A causal convolution run over two chunks with its cache equals one run over the whole sequence.
TEST(ConformerConvModule, CausalChunksEqualOneSequence) {
    for (const bool direct_dw : {false, true}) {
        Net net;
        Rng rng(21);
        BlockWeights bw = make_block_weights(net, rng, GGML_TYPE_F32, false, true);
        const int d = bw.host.d, pl = bw.host.kernel - 1, t = 6, half = 3;
        std::vector<float> xh;
        net.rand(rng, GGML_TYPE_F32, {1}, 1.0f, nullptr);
        xh = rng.vec(static_cast<size_t>(d * t), 1.0f);
        std::vector<float> first(xh.begin(), xh.begin() + d * half), second(xh.begin() + d * half, xh.end());
        ggml_tensor *whole = net.data(GGML_TYPE_F32, {d, t, 1}, xh);
        ggml_tensor *a = net.data(GGML_TYPE_F32, {d, half, 1}, first);
        ggml_tensor *b = net.data(GGML_TYPE_F32, {d, t - half, 1}, second);
        std::vector<float> z(static_cast<size_t>(pl * d), 0.0f), z2 = z, z3 = z;
        // An all-zero cache stands for the start of the stream; it must act like the padding the
        // whole run gets on its left.
        ggml_tensor *cache0 = net.data(GGML_TYPE_F32, {pl, d}, z);
        ggml_tensor *cache1 = net.data(GGML_TYPE_F32, {pl, d}, z2);
        ggml_tensor *cache2 = net.data(GGML_TYPE_F32, {pl, d}, z3);
        cf::BlockParams bp = base_params(bw.host);
        bp.policy.direct_dw_module = direct_dw;
        bp.conv_pad_left = pl;
        bp.conv_pad_right = 0;
        // The whole run comes first, while bp has no cache set and the left context is padding
        // only.
        const std::vector<float> full = net.compute({cf::conv_module(net.ctx(), whole, bw.view, bp)});

        net.new_graph();
        ggml_cgraph *g1 = net.new_cgraph();
        bp.conv_cache_in = cache0;
        bp.conv_cache_out = cache1;
        bp.cache_graph = g1;
        std::vector<float> got = net.compute({cf::conv_module(net.ctx(), a, bw.view, bp)}, {}, g1);
        net.new_graph();
        ggml_cgraph *g2 = net.new_cgraph();
        // cache1 was filled when the first chunk was computed, so the two compute calls cannot be
        // swapped. The next cache goes to a third tensor, which keeps this graph from overwriting
        // the one it reads.
        bp.conv_cache_in = cache1;
        bp.conv_cache_out = cache2;
        bp.cache_graph = g2;
        const std::vector<float> rest = net.compute({cf::conv_module(net.ctx(), b, bw.view, bp)}, {}, g2);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_LT(max_rel_diff(got, std::vector<double>(full.begin(), full.end())), 1e-5) << "direct " << direct_dw;
    }
}

// The rows of the table fix the precedence: an on value of 1 wins even against off, then an off
// value of 1 gives false, and otherwise the default holds. A value of 0 counts as unset.
struct SwitchCase {
    const char *on, *off; // values of the on and off variables (NULL: unset)
    const char *backend;
    bool pw;  // detect_direct_pw(backend)
    bool dwt; // resolve_conv_direct(on, off, true)
    bool dwf; // resolve_conv_direct(on, off, false)
};

void PrintTo(const SwitchCase &c, std::ostream *os) {
    *os << "on=" << (c.on ? c.on : "unset") << " off=" << (c.off ? c.off : "unset")
        << " backend=" << (c.backend ? c.backend : "null");
}

class ConvSwitches : public testing::TestWithParam<SwitchCase> {};

// Null removes the variable, so that unset can be tested apart from 0. The last setenv argument
// makes it replace an existing value. The change is process-wide.
void set_or_unset(const char *name, const char *value) {
    if (value == nullptr)
        unsetenv(name);
    else
        setenv(name, value, 1);
}

TEST_P(ConvSwitches, Resolve) {
    const SwitchCase c = GetParam();
    set_or_unset("VELORA_CONV_DIRECT_PW", c.on);
    set_or_unset("VELORA_CONV_NO_DIRECT_PW", c.off);
    set_or_unset("VELORA_CONV_DIRECT_DW", c.on);
    set_or_unset("VELORA_CONV_NO_DIRECT_DW", c.off);
    EXPECT_EQ(cf::detect_direct_pw(c.backend), c.pw);
    EXPECT_EQ(cf::resolve_conv_direct("VELORA_CONV_DIRECT_DW", "VELORA_CONV_NO_DIRECT_DW", true), c.dwt);
    EXPECT_EQ(cf::resolve_conv_direct("VELORA_CONV_DIRECT_DW", "VELORA_CONV_NO_DIRECT_DW", false), c.dwf);
    // Clears the variables so that later tests in this process do not inherit them. The checks
    // above use EXPECT, which lets the test reach this loop after a failure.
    for (const char *n :
         {"VELORA_CONV_DIRECT_PW", "VELORA_CONV_NO_DIRECT_PW", "VELORA_CONV_DIRECT_DW", "VELORA_CONV_NO_DIRECT_DW"})
        unsetenv(n);
}

INSTANTIATE_TEST_SUITE_P(Table, ConvSwitches,
                         testing::Values(SwitchCase{nullptr, nullptr, "CPU", true, true, false},
                                         SwitchCase{nullptr, nullptr, nullptr, true, true, false},
                                         SwitchCase{nullptr, nullptr, "Vulkan0", false, true, false},
                                         SwitchCase{"1", nullptr, "Vulkan0", true, true, true},
                                         SwitchCase{nullptr, "1", "CPU", false, false, false},
                                         SwitchCase{"1", "1", "Metal", true, true, true},
                                         SwitchCase{"0", "1", "CPU", false, false, false},
                                         SwitchCase{"0", "0", "Vulkan", false, true, false}));

} // namespace
