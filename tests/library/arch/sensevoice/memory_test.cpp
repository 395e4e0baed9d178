// The CTC head runs over blocks of encoder rows: the compute buffer holds one block's logits, not
// the clip's, and the log-probabilities do not depend on where the blocks fall.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "graph_exec.h"
#include "harness.h"

namespace {

namespace sv = velora::sensevoice;

TEST(SenseVoiceHead, ComputeBufferHoldsOneBlockOfLogits) {
    velora_test::SenseVoiceProfile profile = velora_test::SenseVoiceProfile::compact();
    profile.n_pieces = 3000;
    const velora_test::SenseVoiceFixture fx(profile);
    sensevoice_test::ModelPtr model;
    ASSERT_EQ(sensevoice_test::load_fixture(fx, {}, model), VELORA_OK);
    sensevoice_test::SessionPtr session = sensevoice_test::session(*model);
    const int V = model->hparams.vocab_size;
    ASSERT_GE(V, 3000);

    // 8 s: about 400 frames and the 4 prefix rows, so the head takes several blocks, the last a short one.
    const std::vector<float> pcm = sensevoice_test::clip(8 * 16000, 5);
    ASSERT_EQ(sv::run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), VELORA_OK);
    const std::vector<float> single = session->log_probs;
    const size_t rows = single.size() / static_cast<size_t>(V);
    ASSERT_EQ(single.size() % static_cast<size_t>(V), 0u);
    ASSERT_GT(rows, size_t{3 * sv::k_head_rows});
    ASSERT_NE(rows % sv::k_head_rows, 0u);
    const size_t whole_head = rows * static_cast<size_t>(V) * sizeof(float);
    const size_t bytes = velora::graph_exec::compute_buffer_bytes(*session);
    EXPECT_GT(bytes, 0u);
    EXPECT_LT(bytes, whole_head / 2);

    // Every row is a log-softmax, the last block's too.
    for (size_t r : {size_t{0}, rows / 2, rows - 1}) {
        double sum = 0.0;
        for (int c = 0; c < V; ++c)
            sum += std::exp(double{single[r * static_cast<size_t>(V) + static_cast<size_t>(c)]});
        EXPECT_NEAR(sum, 1.0, 1e-4) << "row " << r;
    }

    // Two copies in one batch put the second copy's rows at other places within the blocks.
    const float *clips[2] = {pcm.data(), pcm.data()};
    const int lengths[2] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
    ASSERT_EQ(sv::run_batch(session.get(), clips, lengths, 2, nullptr), VELORA_OK);
    ASSERT_EQ(session->log_probs.size(), 2 * single.size());
    double worst = 0.0;
    for (size_t i = 0; i < session->log_probs.size(); ++i)
        worst = std::max(worst, std::fabs(double{session->log_probs[i]} - single[i % single.size()]));
    EXPECT_LT(worst, 2e-4);
}

} // namespace
