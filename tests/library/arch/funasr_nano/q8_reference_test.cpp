// Fun-ASR-Nano with its decoder's matrices stored Q8_0: the committed reference model with every
// decoder matrix quantized (the rest unchanged) loads them as Q8_0 and stays near the reference's FP32
// logits and greedy tokens, within that format's error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/run_parts.h"
#include "common/llm/greedy.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/q8_decoder.h"

namespace {

using velora_test::reference_file;
namespace fn = velora::funasr_nano;
namespace llm = velora::llm;

TEST(FunAsrNanoQ8Reference, Q8DecoderMatricesStayNearQwen3) {
    const velora_test::GoldenFile golden(reference_file("funasr_nano", "golden.gguf"));
    ASSERT_TRUE(golden.ok());
    const velora_test::TempDir dir;
    const std::string path = velora_test::q8_reference_model(dir, "funasr_nano");
    ASSERT_FALSE(path.empty());
    funasr_test::ModelPtr model;
    ASSERT_EQ(funasr_test::load(path, model), VELORA_OK);
    funasr_test::SessionPtr session = funasr_test::session(*model, 0, 1); // an F32 cache
    ASSERT_NE(session, nullptr);
    const llm::DecoderView view = fn::decoder_view(model->weights, model->hparams);
    EXPECT_EQ(
        velora_test::not_q8_0({view.token_embd, view.blocks[0].wq, view.blocks[0].gate_up, view.blocks.back().down}),
        std::vector<std::string>{});

    funasr_test::TeacherForced tf;
    ASSERT_EQ(funasr_test::teacher_forced(*model, *session, golden, tf), VELORA_OK);
    // Q8_0 rounds each matrix value and each activation fed to a product to 1/254 of its block's
    // largest: observed 0.026 of the largest logit, and all 8 greedy tokens.
    EXPECT_LT(velora_test::max_error_to_peak(tf.pre.logits, golden.f32("dec.logits")), 0.08);
    // The leading greedy tokens match.
    const std::vector<int32_t> want = golden.i32("dec.greedy");
    EXPECT_TRUE(velora_test::same_leading_tokens(tf.greedy, want, 6));
}

} // namespace
