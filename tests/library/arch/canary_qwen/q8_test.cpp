// canary_qwen with its decoder's matrices stored Q8_0 (the fixture's file with those matrices
// quantized, the encoder's kept F32): they load as Q8_0, a whole run gives the scripted answer, and on
// seeded weights the teacher-forced logits stay within the format's error of the F32 file's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/catalog.h"
#include "arch/canary_qwen/run_parts.h"
#include "harness.h"
#include "support/q8_decoder.h"

namespace {

using canary_qwen_test::ModelPtr;
namespace cq = velora::canary_qwen;

ModelPtr loaded(const velora_test::CanaryQwenFixture::Options &o, bool q8_0) {
    ModelPtr m;
    EXPECT_EQ(
        velora_test::load_with_q8_decoder(canary_qwen_test::fixture(), o, q8_0,
                                          [&m](const std::string &path) { return canary_qwen_test::load(path, m); }),
        VELORA_OK);
    return m;
}

TEST(CanaryQwenQ8, DecoderMatricesLoadAsQ8AndRunTheScriptedAnswer) {
    ModelPtr m = loaded(canary_qwen_test::fixture().scripted_hello(), true);
    ASSERT_NE(m, nullptr);
    const velora::llm::DecoderView v = cq::decoder_view(m->weights, m->hparams);
    EXPECT_EQ(velora_test::not_q8_0({v.token_embd, v.blocks[0].wq, v.blocks[0].gate_up, v.blocks.back().down}),
              std::vector<std::string>{});
    for (const int kv_type : {0, 1}) {
        canary_qwen_test::SessionPtr s = canary_qwen_test::session(*m, kv_type);
        const std::vector<float> pcm = canary_qwen_test::clip(16000);
        ASSERT_EQ(cq::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), VELORA_OK);
        EXPECT_EQ(s->result.raw_text, "Hello.");
    }
}

// An 80-token prompt: the prefill's products take the integer kernel.
std::vector<float> prompt_logits(cq::CanaryQwenModel &m) {
    canary_qwen_test::SessionPtr s = canary_qwen_test::session(m);
    return velora_test::fixed_prompt_logits(canary_qwen_test::cs(s), m.plan, cq::decoder_view(m.weights, m.hparams),
                                            m.hparams, 80);
}

TEST(CanaryQwenQ8, SeededLogitsStayNearTheF32Files) {
    ModelPtr f32 = loaded({}, false), q8 = loaded({}, true);
    ASSERT_TRUE(f32 && q8);
    const std::vector<float> want = prompt_logits(*f32);
    ASSERT_FALSE(want.empty());
    // Q8_0 rounds each matrix value and each activation fed to a product to 1/254 of its block's
    // largest: observed 9e-3 of the largest logit.
    EXPECT_LT(velora_test::max_error_to_peak(prompt_logits(*q8), want), 3e-2);
}

} // namespace
