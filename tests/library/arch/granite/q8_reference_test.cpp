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

    const std::vector<int32_t> ids = golden.i32("golden.prompt"), want_greedy = golden.i32("golden.greedy");
    const std::vector<float> audio = golden.f32("golden.proj_out");
    const int32_t n_audio = static_cast<int32_t>(audio.size() / m->hparams.dec_hidden_size);
    g::GraniteSession &ss = gs(s);
    const velora::llm::KvShape shape{m->hparams.dec_head_dim, m->hparams.dec_n_kv_heads, m->hparams.dec_n_layers};
    ASSERT_EQ(ss.prepare_cache(m->plan.primary, 256, shape, "granite run"), VELORA_OK);
    velora::llm::SplicedPrompt sp;
    sp.ids = ids.data();
    sp.n_tokens = static_cast<int32_t>(ids.size());
    sp.rows = audio.data();
    sp.rows_at = golden.i32("golden.audio_at").at(0);
    sp.n_rows = n_audio;
    velora::llm::PrefillOpts po;
    po.flash = ss.dec_flash;
    po.all_logits = true;
    velora::llm::PrefillOutcome pre;
    ASSERT_EQ(velora::llm::run_prefill(ss, view, ss.kv, sp, po, "granite run", 64u << 20, pre), VELORA_OK);
    // Q8_0 rounds each matrix value and each activation fed to a product to 1/254 of its block's
    // largest: observed 0.027 of the largest logit, and all 8 greedy tokens.
    EXPECT_LT(velora_test::max_error_to_peak(pre.logits, golden.f32("golden.logits")), 0.08);

    std::vector<int32_t> tokens = {pre.first_token};
    velora::llm::GreedyConfig cfg;
    cfg.eos = -1;
    cfg.budget = static_cast<int32_t>(want_greedy.size());
    cfg.n_kv = ss.kv.n_ctx;
    cfg.kv_cap = cfg.n_kv;
    cfg.backend = m->plan.primary;
    cfg.flash = ss.dec_flash;
    cfg.step_caller = "granite step";
    cfg.run_caller = "granite run";
    velora::llm::Stop stop = velora::llm::Stop::end_token;
    ASSERT_EQ(velora::llm::run_greedy(ss, view, ss.kv, cfg, tokens, stop), VELORA_OK);
    // The leading greedy tokens match.
    ASSERT_GE(tokens.size(), 6u);
    ASSERT_GE(want_greedy.size(), 6u);
    EXPECT_EQ(std::vector<int32_t>(tokens.begin(), tokens.begin() + 6),
              std::vector<int32_t>(want_greedy.begin(), want_greedy.begin() + 6));
}

} // namespace
