// The granite encoder's host inputs and geometry: the stacked mel rows, the position rows, the tail
// mask of the last attention block, the kept block outputs in front of the final one (the
// self-conditioning after the middle block between them), and the projector's windows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/granite/audio.h"
#include "arch/granite/projector.h"
#include "common/granite_conformer/encoder.h"
#include "graph_exec.h"
#include "harness.h"

namespace {

namespace g = velora::granite;
namespace gc = velora::granite_conformer;

TEST(GraniteEncoder, PositionRowsAndTailMask) {
    // The rows count down from block size + offset - 1 and number twice the block size less one: 4
    // + 16 - 1 = 19 down to 13 is seven rows.
    EXPECT_EQ(gc::precompute_pos_rows(4, 16), (std::vector<int32_t>{19, 18, 17, 16, 15, 14, 13}));
    EXPECT_EQ(gc::precompute_pos_rows(1, 5), (std::vector<int32_t>{5}));
    const float inf = INFINITY;
    // Each query row is the same: the first last_len columns stay open and the rest are minus
    // infinity. A length of 0 masks nothing, just as a full block does.
    EXPECT_EQ(gc::precompute_last_block_mask(3, 1), (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
    EXPECT_EQ(gc::precompute_last_block_mask(3, 3), std::vector<float>(9, 0.0f));
    EXPECT_EQ(gc::precompute_last_block_mask(3, 0), std::vector<float>(9, 0.0f));
}

TEST(GraniteEncoder, StackedMelRows) {
    granite_test::ModelPtr m = granite_test::hello();
    ASSERT_NE(m, nullptr);
    std::vector<float> out;
    int32_t T = 0;
    // 99 mel frames: the odd last one dropped.
    const std::vector<float> pcm = granite_test::clip(99 * 160);
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    // The front end is run on its own to get the expected values. Its output is stored by mel
    // band, so band k of frame t is at k * frames + t, while the encoder input is stored by time.
    ASSERT_EQ(m->mel->compute(pcm.data(), pcm.size(), mel, n_mels, frames, 1), 0);
    ASSERT_EQ(frames, 99);
    ASSERT_EQ(g::compute_mel_encoder_input(*m->mel, pcm.data(), static_cast<int>(pcm.size()), 1, out, T), VELORA_OK);
    EXPECT_EQ(T, 49);
    ASSERT_EQ(out.size(), static_cast<size_t>(49 * 2 * n_mels));
    // Row u holds frame 2u followed by frame 2u + 1. The last row, 48, takes frames 96 and 97, and
    // frame 98 has no partner.
    for (int u : {0, 17, 48})
        for (int k : {0, n_mels - 1}) {
            EXPECT_EQ(out[(static_cast<size_t>(u) * 2) * n_mels + k], mel[static_cast<size_t>(k) * frames + 2 * u]);
            EXPECT_EQ(out[(static_cast<size_t>(u) * 2 + 1) * n_mels + k],
                      mel[static_cast<size_t>(k) * frames + 2 * u + 1]);
        }
    // Too short for the front end: its own status.
    const std::vector<float> one = granite_test::clip(100);
    EXPECT_EQ(g::compute_mel_encoder_input(*m->mel, one.data(), 100, 1, out, T), VELORA_ERR_AUDIO_TOO_SHORT);
    EXPECT_EQ(g::compute_mel_encoder_input(*m->mel, nullptr, 100, 1, out, T), VELORA_ERR_INVALID_ARGUMENT);
}

TEST(GraniteEncoder, BlocksAndWindows) {
    granite_test::ModelPtr m = granite_test::hello();
    ASSERT_NE(m, nullptr);
    granite_test::SessionPtr s = granite_test::session(*m);
    ASSERT_TRUE(velora::graph_exec::new_compute_ctx(*s, 32u << 20));
    const gc::EncoderGeometry geo = g::encoder_geometry(m->hparams);
    struct Case {
        int32_t T, blocks, last;
        bool pad;
    };
    // Blocks are 8 frames long. 9 frames make two blocks with 1 frame in the last, which needs
    // padding. 16 frames fill both, and the last length is then 8 and not 0.
    for (const Case &c : {Case{16, 2, 8, false}, Case{9, 2, 1, true}, Case{3, 1, 3, true}}) {
        // The context is emptied so that each case builds in the same 32 MiB. This invalidates the
        // tensors of the case before, so nothing from an earlier graph may be used past this line.
        ggml_reset(s->graph_ctx);
        const gc::EncoderGraph eg = gc::build_encoder_graph(s->graph_ctx, m->weights.enc, geo, c.T, "granite encoder");
        ASSERT_NE(eg.graph, nullptr);
        EXPECT_EQ(eg.n_blocks, c.blocks) << c.T;
        EXPECT_EQ(eg.last_len, c.last) << c.T;
        EXPECT_EQ(eg.zero_pad != nullptr, c.pad) << c.T;
        EXPECT_EQ(eg.out->ne[0], 64); // the kept block 1 and the final output
        EXPECT_EQ(eg.out->ne[1], c.T);
    }
    struct Window {
        int32_t N, windows, audio, pad;
    };
    // The sizes are changed on a copy, and the loaded model keeps its own.
    g::GraniteHParams hp = m->hparams;
    hp.window_size = 15;
    hp.downsample_rate = 5;
    // A window of 15 reduced by 5 gives 3 audio positions. 31 frames need three windows, so 9
    // positions and 45 - 31 = 14 frames of padding.
    for (const Window &w : {Window{30, 2, 6, 0}, Window{31, 3, 9, 14}, Window{1, 1, 3, 14}}) {
        const g::GraniteProjectorGraph pg = g::projector_geometry(hp, w.N);
        EXPECT_EQ(pg.n_windows, w.windows) << w.N;
        EXPECT_EQ(pg.n_audio, w.audio) << w.N;
        EXPECT_EQ(pg.pad, w.pad) << w.N;
    }
}

// The kept outputs come before the self-conditioning of their block: with the bypass zeroed the
// concatenation's first half (block 1's output) is the same, the final half moves.
TEST(GraniteEncoder, KeptOutputPrecedesSelfConditioning) {
    const velora_test::GraniteFixture fx(velora_test::GraniteProfile::compact());
    std::vector<std::vector<float>> outs;
    for (const bool bypass : {true, false}) {
        velora_test::GraniteFixture::Options o = fx.scripted_hello();
        if (!bypass) {
            // Zero weight and bias make the bypass add nothing, which removes the
            // self-conditioning while the graph keeps its shape. outs[0] is the run with the
            // bypass and outs[1] the one without.
            o.values["enc.ctc_bypass.weight"] = std::vector<float>(12 * 32, 0.0f);
            o.values["enc.ctc_bypass.bias"] = std::vector<float>(32, 0.0f);
        }
        granite_test::ModelPtr m;
        ASSERT_EQ(granite_test::load_fixture(fx, o, m), VELORA_OK);
        granite_test::SessionPtr s = granite_test::session(*m);
        ASSERT_TRUE(velora::graph_exec::ensure_scheduler(*s, m->plan, "granite"));
        ASSERT_TRUE(velora::graph_exec::new_compute_ctx(*s, 32u << 20));
        const gc::EncoderGeometry geo = g::encoder_geometry(m->hparams);
        const gc::EncoderGraph eg = gc::build_encoder_graph(s->graph_ctx, m->weights.enc, geo, 10, "granite encoder");
        ASSERT_TRUE(velora::graph_exec::alloc_graph(*s, eg.graph, "granite", 1));
        std::vector<float> in(10 * 32);
        // The input is a fixed formula, so the two runs differ in the bypass alone.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = std::sin(0.37f * static_cast<float>(i));
        // The input tensors have no memory until the graph is allocated, so the upload has to come
        // between allocation and compute.
        gc::upload_encoder_inputs(eg, geo, in);
        ASSERT_EQ(velora::graph_exec::compute_graph(*s, eg.graph), GGML_STATUS_SUCCESS);
        outs.emplace_back();
        velora::graph_exec::read_f32(eg.out, 0, ggml_nelements(eg.out), outs.back());
    }
    double first = 0, last = 0;
    for (int t = 0; t < 10; ++t)
        for (int c = 0; c < 64; ++c) {
            // Each frame is 64 wide, with the kept block in columns 0 to 31 and the final output
            // in 32 to 63.
            const size_t i = static_cast<size_t>(t) * 64 + c;
            (c < 32 ? first : last) += std::fabs(outs[0][i] - outs[1][i]);
        }
    // The kept half must match exactly, as it is computed before the bypass acts. The second check
    // shows that the bypass has an effect at all; without it, a bypass that did nothing would
    // pass.
    EXPECT_EQ(first, 0.0);
    EXPECT_GT(last, 1e-3);
}

} // namespace
