// canary_qwen against transformers: a seeded tiny recogniser (ParakeetEncoder, a linear projection and a
// Qwen3ForCausalLM) converted by tools/convert canary_qwen gives the same log-mel features, projected
// audio rows, spliced prompt, last-position logits and greedy tokens. The committed model.gguf and
// golden.gguf are written by tools/reference/canary_qwen/make_case.py.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/canary_qwen/run_parts.h"
#include "common/llm/greedy.h"
#include "harness.h"
#include "support/reference_case.h"

namespace {

using canary_qwen_test::ModelPtr;
namespace cq = velora::canary_qwen;
namespace llm = velora::llm;

using velora_test::max_abs_diff;

TEST(CanaryQwenReference, FeaturesAudioRowsLogitsAndTokensMatchTransformers) {
    const velora_test::GoldenFile golden(velora_test::reference_file("canary_qwen", "golden.gguf"));
    ASSERT_TRUE(golden.ok());
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load(velora_test::reference_file("canary_qwen", "model.gguf"), m), VELORA_OK);
    auto s = canary_qwen_test::session(*m, 1);
    ASSERT_NE(s, nullptr);
    auto &cs = canary_qwen_test::cs(s);

    // Log-mel features: frames x mels in the reference, mel-major here.
    const std::vector<float> audio = golden.f32("golden.audio");
    std::vector<float> mel;
    int32_t frames = 0;
    ASSERT_EQ(cq::compute_mel(*m, audio.data(), static_cast<int>(audio.size()), 1, mel, frames), VELORA_OK);
    const std::vector<float> want_mel = golden.f32("golden.features");
    ASSERT_EQ(want_mel.size(), static_cast<size_t>(frames) * 128u);
    const std::vector<float> got_mel = velora_test::frame_major(mel, 128, frames);
    EXPECT_LT(max_abs_diff(got_mel, want_mel), 3e-4); // 8.8e-5 seen

    // Encoder and projection from our own features: rows of unit scale.
    std::vector<float> rows;
    int32_t n_audio = 0;
    int64_t us = 0;
    ASSERT_EQ(cq::encode_audio(cs, *m, mel, frames, rows, n_audio, us), VELORA_OK);
    EXPECT_LT(max_abs_diff(rows, golden.f32("golden.audio_rows")), 3e-3); // 6.2e-4 seen

    // The prompt with one locator per encoder frame, the last position's logits and the greedy tokens.
    const std::vector<int32_t> prompt = cq::build_prompt(*m, n_audio);
    ASSERT_EQ(prompt, golden.i32("golden.prompt"));
    const llm::DecoderView view = cq::decoder_view(m->weights, m->hparams);
    const std::vector<float> want_logits = golden.f32("golden.logits");
    const std::vector<int32_t> greedy = golden.i32("golden.greedy");
    ASSERT_EQ(s->model, m.get());
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        ASSERT_EQ(cs.prepare_cache(m->plan.primary, 1024,
                                   {m->hparams.dec_head_dim, m->hparams.dec_n_kv_heads, m->hparams.dec_n_layers},
                                   "reference"),
                  VELORA_OK);
        llm::SplicedPrompt sp;
        sp.ids = prompt.data();
        sp.n_tokens = static_cast<int32_t>(prompt.size());
        sp.rows = rows.data();
        sp.rows_at = static_cast<int32_t>(m->prompt_prefix_ids.size());
        sp.n_rows = n_audio;
        llm::PrefillOpts po;
        po.flash = flash;
        llm::PrefillOutcome pre;
        ASSERT_EQ(llm::run_prefill(cs, view, cs.kv, sp, po, "reference", 32u << 20, pre), VELORA_OK);
        // Logits of unit scale: 3.9e-4 seen on both paths (the F32 cache keeps flash attention in F32).
        EXPECT_LT(max_abs_diff(pre.logits, want_logits), 2e-3);
        std::vector<int32_t> tokens{pre.first_token};
        llm::GreedyConfig g;
        g.budget = static_cast<int32_t>(greedy.size());
        g.n_kv = 1024;
        g.kv_cap = 1024;
        g.backend = m->plan.primary;
        g.flash = flash;
        g.step_caller = "reference step";
        g.run_caller = "reference";
        llm::Stop stop;
        ASSERT_EQ(llm::run_greedy(cs, view, cs.kv, g, tokens, stop), VELORA_OK);
        EXPECT_EQ(tokens, greedy);
    }
}

} // namespace
