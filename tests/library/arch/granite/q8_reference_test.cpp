// granite_speech with its decoder's matrices stored Q8_0: the committed reference model with every
// decoder matrix of whole 32-value rows quantized (the rest kept F32) loads them as Q8_0 and stays near
// transformers' FP32 logits and greedy tokens, within that format's error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite/catalog.h"
#include "common/llm/greedy.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/q8_decoder.h"

namespace {

using namespace granite_test;
namespace g = velora::granite;
using velora_test::GoldenFile;

TEST(GraniteQ8Reference, Q8DecoderMatricesStayNearTransformers) {
    const GoldenFile golden(velora_test::reference_file("granite_speech", "golden.gguf"));
    ASSERT_TRUE(golden.ok());
    const velora_test::TempDir dir;
    const std::string path = velora_test::q8_reference_model(dir, "granite_speech");
    ASSERT_FALSE(path.empty());
    ModelPtr m;
    ASSERT_EQ(load(path, m), VELORA_OK);
    SessionPtr s = session(*m);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(velora::graph_exec::ensure_scheduler(*s, m->plan, "granite"));
    const velora::llm::DecoderView view = g::decoder_view(m->weights, m->hparams);
    EXPECT_EQ(velora_test::not_q8_0({view.token_embd, view.blocks[0].wq, view.blocks[0].wk, view.blocks.back().wo}),
              std::vector<std::string>{});

    TeacherForced tf;
    ASSERT_EQ(teacher_forced(*m, gs(s), golden, tf), VELORA_OK);
    // Q8_0 rounds each matrix value and each activation fed to a product to 1/254 of its block's
    // largest: observed 0.027 of the largest logit, and all 8 greedy tokens.
    EXPECT_LT(velora_test::max_error_to_peak(tf.pre.logits, golden.f32("golden.logits")), 0.08);
    // The leading greedy tokens match.
    const std::vector<int32_t> want_greedy = golden.i32("golden.greedy");
    EXPECT_TRUE(velora_test::same_leading_tokens(tf.greedy, want_greedy, 6));
}

} // namespace
