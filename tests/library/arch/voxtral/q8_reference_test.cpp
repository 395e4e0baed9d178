// voxtral with its decoder's matrices stored Q8_0: the committed reference model with those matrices
// quantized (the encoder's kept F32) loads them as Q8_0 and stays near transformers' FP32 logits and
// greedy tokens, within that format's error, through the prompt path and through a whole run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/voxtral/catalog.h"
#include "arch/voxtral/run_parts.h"
#include "common/llm/greedy.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/q8_decoder.h"

namespace {

using namespace voxtral_test;
namespace vx = velora::voxtral;
using velora_test::GoldenFile;

constexpr double kQ8LogitTol = 0.08; // relative to the largest logit
constexpr size_t kQ8GreedyPrefix = 8;

TEST(VoxtralQ8Reference, Q8DecoderMatricesStayNearTransformers) {
    ModelPtr m;
    {
        const velora_test::TempDir dir;
        const std::string path = velora_test::q8_reference_model(dir, "voxtral");
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(load(path, m), VELORA_OK);
    }
    const GoldenFile golden(velora_test::reference_file("voxtral", "golden.gguf"));
    ASSERT_TRUE(golden.ok());
    const velora::llm::DecoderView view = vx::decoder_view(m->weights, m->hparams);
    EXPECT_EQ(velora_test::not_q8_0(
                  {view.token_embd, view.output, view.blocks[0].wq, view.blocks[0].gate_up, view.blocks.back().down}),
              std::vector<std::string>{});
    SessionPtr s = session(*m);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(velora::graph_exec::ensure_scheduler(vs(s), m->plan, "voxtral"));
    vx::VoxtralSession &ss = vs(s);

    // Teacher-forced logits over the golden prompt with the golden audio rows.
    velora::llm::PrefillOutcome pre;
    ASSERT_EQ(golden_prefill(*m, ss, golden, pre), VELORA_OK);
    // Q8_0 rounds each matrix value and each activation fed to a product to 1/254 of its block's
    // largest: observed 0.034 of the largest logit, and all 12 greedy tokens.
    EXPECT_LT(velora_test::max_error_to_peak(pre.logits, golden.f32("golden.logits")), kQ8LogitTol);

    // Greedy tokens after the golden prompt: the leading ones match.
    const std::vector<int32_t> all = golden.i32("golden.greedy");
    ASSERT_GE(all.size(), kQ8GreedyPrefix);
    const std::vector<int32_t> want(all.begin(), all.begin() + kQ8GreedyPrefix);
    std::vector<int32_t> got;
    ASSERT_EQ(golden_greedy(*m, ss, golden, got), VELORA_OK);
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + static_cast<long>(want.size())), want);

    // A whole run from the recording.
    const velora_status st = run(s, golden.f32("golden.pcm"));
    EXPECT_TRUE(st == VELORA_OK || st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION) << st;
    EXPECT_EQ(s->result.raw_text.rfind(m->vocab.decode(want), 0), 0u);
}

} // namespace
