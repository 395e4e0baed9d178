// One utterance takes the block forms of the encoder (attention a group of blocks at a time, the
// feed-forward halves and the self-conditioning a block of frames at a time, the convolution module
// a block of channels at a time, each added into the stream in place); a batch takes the
// whole-sequence forms. Both give the same logits, and the single run's compute buffer is under
// half the two-item batch's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/granite5_ctc/run.h"
#include "graph_exec.h"
#include "harness.h"

namespace {

namespace g5 = velora::granite5_ctc;
using granite5_ctc_test::Library;
using velora_test::Granite5CtcFixture;
using velora_test::Granite5CtcProfile;

TEST(Granite5CtcBlocks, SingleRunEqualsTheWholeSequenceFormsInABatch) {
    Granite5CtcProfile p = Granite5CtcProfile::tiny();
    p.hidden = 160; // 320 gated channels: a block of 256 and one of 64
    p.n_heads = 2;
    p.head_dim = 16;
    p.intermediate = 640;
    p.context_size = 32;
    p.max_pos_emb = 32;
    p.vocab = 200;
    const Granite5CtcFixture fx(p, 5);
    Library lib;
    ASSERT_EQ(lib.open(fx, {}, 2), VELORA_OK);
    auto &s = *static_cast<g5::Granite5CtcSession *>(lib.session);
    // 7 s: 700 hops, 350 encoder rows (two blocks of 256 feed-forward rows, 175 after block 1).
    const std::vector<float> pcm = granite5_ctc_test::noise(7.0, 4);
    // The run hook itself: the library's entry point releases the compute buffers after a run.
    ASSERT_EQ(g5::run(lib.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VELORA_OK);
    const std::vector<float> single = s.logits;
    const int64_t V = fx.vocab(), T_out = static_cast<int64_t>(single.size()) / V;
    ASSERT_EQ(T_out, 175);
    const size_t bytes = velora::graph_exec::compute_buffer_bytes(s);
    EXPECT_GT(bytes, 0u);

    const float *items[2] = {pcm.data(), pcm.data()};
    const int n[2] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
    ASSERT_EQ(g5::run_batch(lib.session, items, n, 2, nullptr), VELORA_OK);
    ASSERT_EQ(s.logits.size(), 2 * single.size());
    // Under half the buffer of the two copies' whole-sequence forms.
    EXPECT_LT(2 * bytes, velora::graph_exec::compute_buffer_bytes(s));
    double worst = 0.0, scale = 0.0;
    for (size_t i = 0; i < s.logits.size(); ++i) {
        worst = std::max(worst, std::fabs(double{s.logits[i]} - single[i % single.size()]));
        scale = std::max(scale, std::fabs(double{single[i % single.size()]}));
    }
    EXPECT_GT(scale, 0.1);
    EXPECT_LT(worst, 1e-4 * (1.0 + scale));
}

} // namespace
