// Fun-ASR-Nano with its decoder's matrices stored Q8_0: the committed reference model with every
// decoder matrix quantized (the rest unchanged) loads them as Q8_0 and stays near the reference's FP32
// logits and greedy tokens, within that format's error.
#include <gtest/gtest.h>

#include <cstdlib>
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

    const std::vector<int32_t> ids = golden.i32("dec.prompt_ids");
    const std::vector<float> rows = golden.f32("adaptor.out");
    llm::SplicedPrompt sp;
    sp.ids = ids.data();
    sp.n_tokens = static_cast<int32_t>(ids.size());
    sp.rows = rows.data();
    sp.rows_at = static_cast<int32_t>(golden.u32("dec.audio_at"));
    sp.n_rows = static_cast<int32_t>(golden.u32("dec.n_audio"));
    ASSERT_TRUE(velora::graph_exec::ensure_session_scheduler(*session, model->plan, "funasr_nano", 16384));
    llm::PrefillOpts po;
    po.flash = true;
    po.all_logits = true;
    llm::PrefillOutcome pre;
    ASSERT_EQ(llm::run_prefill(*session, view, session->kv, sp, po, "funasr_nano run", 16u << 20, pre), VELORA_OK);
    // Q8_0 rounds each matrix value and each activation fed to a product to 1/254 of its block's
    // largest: observed 0.026 of the largest logit, and all 8 greedy tokens.
    EXPECT_LT(velora_test::max_error_to_peak(pre.logits, golden.f32("dec.logits")), 0.08);

    const std::vector<int32_t> want = golden.i32("dec.greedy");
    std::vector<int32_t> tokens = {pre.first_token};
    llm::GreedyConfig gc;
    gc.eos = model->hparams.eos_id;
    gc.budget = static_cast<int32_t>(want.size());
    gc.n_kv = gc.kv_cap = session->kv.n_ctx;
    gc.backend = model->plan.primary;
    gc.flash = true;
    gc.step_caller = "funasr_nano step";
    gc.run_caller = "funasr_nano run";
    llm::Stop stop = llm::Stop::end_token;
    setenv("VELORA_NO_REPETITION_GUARD", "1", 0);
    ASSERT_EQ(llm::run_greedy(*session, view, session->kv, gc, tokens, stop), VELORA_OK);
    // The leading greedy tokens match.
    ASSERT_GE(tokens.size(), 6u);
    ASSERT_GE(want.size(), 6u);
    EXPECT_EQ(std::vector<int32_t>(tokens.begin(), tokens.begin() + 6),
              std::vector<int32_t>(want.begin(), want.begin() + 6));
}

} // namespace
