// canary_qwen graphs: the encoder's relative-position table against its formula, the perception
// projection against a double-precision product of the encoder output, the prefill's argument checks,
// a prompt without audio, and the batched builders' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/canary_qwen/graphs.h"
#include "arch/canary_qwen/run_parts.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/sched_compute.h"

namespace {

using canary_qwen_test::fixture;
using canary_qwen_test::ModelPtr;
using velora_test::LogCapture;
namespace cq = velora::canary_qwen;
namespace lm = velora::causal_lm;

TEST(CanaryQwenGraphs, RelativePositionTableFollowsItsFormula) {
    std::vector<float> table, inv;
    const int d = 6, T = 4;
    cq::build_relpos_emb_host(table, inv, d, T);
    // One row for each relative position from T - 1 down to -(T - 1): with T = 4 there are 7 rows
    // for 3 to -3, and row 3 is position 0, where each sine is 0 and each cosine 1. The d = 6
    // columns are three sine and cosine pairs, interleaved.
    ASSERT_EQ(table.size(), static_cast<size_t>((2 * T - 1) * d));
    for (int r = 0; r < 2 * T - 1; ++r)
        for (int i = 0; i < d / 2; ++i) {
            const double f = std::exp(-std::log(10000.0) * 2.0 * i / d), p = T - 1 - r;
            EXPECT_NEAR(table[static_cast<size_t>(r * d + 2 * i)], std::sin(p * f), 1e-6) << r << " " << i;
            EXPECT_NEAR(table[static_cast<size_t>(r * d + 2 * i + 1)], std::cos(p * f), 1e-6) << r << " " << i;
        }
    // A width of 1 has no room for a pair, so the table is all zeros but still has 2 * 3 - 1 = 5
    // rows. The vector is reused on purpose of the check: nothing from the larger table above may
    // remain in it.
    cq::build_relpos_emb_host(table, inv, 1, 3);
    EXPECT_EQ(table, std::vector<float>(5, 0.0f));
}

// Perception rows = W x enc.final + b, in doubles from the file's weights. Tolerance: F32 products of
// 32 terms of unit scale, observed below 1e-5.
TEST(CanaryQwenGraphs, ProjectionOfTheEncoderOutput) {
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), {}, m), VELORA_OK);
    std::vector<float> mel;
    int32_t frames = 0;
    const std::vector<float> pcm = canary_qwen_test::clip(16000);
    ASSERT_EQ(cq::compute_mel(*m, pcm.data(), static_cast<int>(pcm.size()), 1, mel, frames), VELORA_OK);
    ASSERT_EQ(frames, 100);
    velora_test::SchedCompute sc(m->plan.backends, 1);
    ggml_context *ctx = sc.context();
    cq::CanaryQwenEncoderGraph g =
        cq::build_encoder_graph(ctx, m->weights, m->hparams, frames, GGML_TYPE_F32, m->backend_name.c_str());
    ASSERT_NE(g.graph, nullptr);
    // 100 feature frames divided by 8 and rounded up. The position table below must be built for
    // this same 13.
    ASSERT_EQ(g.n_frames, 13);
    std::vector<float> table, inv;
    // The inputs are written in the callback because a ggml graph input has no memory to write to
    // until the graph has been allocated.
    ASSERT_TRUE(sc.run(g.graph, [&] {
        velora::graph_exec::set_input_f32(g.mel_in, mel);
        cq::build_relpos_emb_host(table, inv, 32, 13);
        velora::graph_exec::set_input_f32(g.pos_emb, table);
    }));
    std::vector<float> enc, out;
    velora::graph_exec::read_f32(g.enc_final, 0, ggml_nelements(g.enc_final), enc);
    velora::graph_exec::read_f32(g.output, 0, ggml_nelements(g.output), out);
    ASSERT_EQ(g.enc_final->ne[0], 13); // [T, d]
    ASSERT_EQ(g.output->ne[0], 32);    // [P, T]
    // In ggml ne[0] is the dimension that varies fastest, so the two outputs are indexed in
    // opposite ways. Channel 1 of frame 2 is at 1 * 13 + 2 = 15 in enc, while output 1 of frame 2
    // is at 2 * 32 + 1 = 65 in out. The weight has one row of 32 inputs per output.
    const std::vector<float> w = fixture().values("enc.proj.weight"), b = fixture().values("enc.proj.bias");
    double worst = 0.0;
    for (int t = 0; t < 13; ++t)
        for (int o = 0; o < 32; ++o) {
            double acc = b[static_cast<size_t>(o)];
            for (int i = 0; i < 32; ++i)
                acc += static_cast<double>(w[static_cast<size_t>(o * 32 + i)]) * enc[static_cast<size_t>(i * 13 + t)];
            worst = std::max(worst, std::fabs(acc - out[static_cast<size_t>(t * 32 + o)]));
        }
    EXPECT_LT(worst, 1e-4);
}

TEST(CanaryQwenGraphs, EncoderRefusals) {
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), {}, m), VELORA_OK);
    LogCapture log;
    velora_test::SchedCompute sc(m->plan.backends, 1);
    // Zero frames. The builder reports a refusal through a null graph and a log line, so callers
    // must test graph before using anything else in the result.
    EXPECT_EQ(cq::build_encoder_graph(sc.context(), m->weights, m->hparams, 0, GGML_TYPE_COUNT, "CPU").graph, nullptr);
    EXPECT_TRUE(log.contains("canary_qwen encoder: invalid arg ("));
    // A changed copy, so the loaded model keeps its own values. Only the mel count is different;
    // the message prints the subsampling factor as well because both belong to the geometry check.
    cq::CanaryQwenHParams hp = m->hparams;
    hp.encoder.frontend.num_mels = 80;
    EXPECT_EQ(cq::build_encoder_graph(sc.context(), m->weights, hp, 100, GGML_TYPE_COUNT, "CPU").graph, nullptr);
    EXPECT_TRUE(
        log.has(VELORA_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=8 num_mels=80"));
}

TEST(CanaryQwenGraphs, PrefillArgumentsAddUpToThePrompt) {
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), {}, m), VELORA_OK);
    auto s = canary_qwen_test::session(*m);
    const lm::KvCache &kv = canary_qwen_test::cs(s).kv;
    struct Case {
        int32_t t_prompt, t_audio, prefix, suffix;
        const char *line; // NULL: accepted
    };
    // Two of the refused rows do add up: 12 - 1 + 19 and -2 + 10 + 22 are both 30. A check of the
    // sum alone would let them through, so negative parts have to be caught separately. The last
    // row also adds up, to 3000, and fails only against the 2048 positions of the cache.
    const Case cases[] = {
        {30, 10, 12, 8, nullptr},
        {10, 0, 4, 6, nullptr},
        {0, 0, 0, 0, "canary_qwen decoder: invalid arg (T_prompt=0, T_audio=0)"},
        {30, -1, 12, 19, "canary_qwen decoder: invalid arg (T_prompt=30, T_audio=-1)"},
        {30, 10, 12, 9, "canary_qwen decoder: prefix_len(12) + T_audio(10) + suffix_len(9) != T_prompt(30)"},
        {30, 10, -2, 22, "canary_qwen decoder: prefix_len(-2) + T_audio(10) + suffix_len(22) != T_prompt(30)"},
        {3000, 10, 12, 2978, "canary_qwen decoder: T_prompt=3000 exceeds kv_cache.n_ctx=2048"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(cq::prefill_arguments_ok(kv, c.t_prompt, c.t_audio, c.prefix, c.suffix), c.line == nullptr);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
        }
    }
    // The arguments themselves are valid (4 + 0 + 6 = 10), so the cache that was never set up is
    // the only ground for refusal.
    lm::KvCache empty;
    LogCapture log;
    EXPECT_FALSE(cq::prefill_arguments_ok(empty, 10, 0, 4, 6));
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary_qwen decoder: kv_cache not initialized"));
}

TEST(CanaryQwenGraphs, PromptWithoutAudioHasNoAudioInputAndBatchedBuildersNeedFlash) {
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), {}, m), VELORA_OK);
    auto s = canary_qwen_test::session(*m);
    lm::KvCache &kv = canary_qwen_test::cs(s).kv;
    const velora::llm::DecoderView view = cq::decoder_view(m->weights, m->hparams);
    velora_test::SchedCompute sc(m->plan.backends, 1);
    // Without audio the whole prompt is text: the suffix is everything after the prefix, and the
    // graph gets no input tensor for audio rows. Code that fills the inputs must therefore expect
    // rows_in to be null.
    const std::vector<int32_t> ids = cq::build_prompt(*m, 0);
    velora::llm::SplicedPrompt sp;
    // sp only points at the ids, and later at the rows, so those vectors have to live as long as
    // the builders read from it.
    sp.ids = ids.data();
    sp.n_tokens = static_cast<int32_t>(ids.size());
    const int32_t prefix = static_cast<int32_t>(m->prompt_prefix_ids.size());
    auto g = cq::build_prefill_graph(sc.context(), view, kv, sp, prefix, sp.n_tokens - prefix, true, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.rows_in, nullptr);
    std::vector<float> rows(3 * 32, 0.5f);
    const std::vector<int32_t> with_audio = cq::build_prompt(*m, 3);
    sp.ids = with_audio.data();
    sp.n_tokens = static_cast<int32_t>(with_audio.size());
    sp.rows = rows.data();
    sp.n_rows = 3;
    // The 3 audio positions are counted in n_tokens, so they come off the suffix; otherwise
    // prefix, audio and suffix would add up to more than the prompt.
    g = cq::build_prefill_graph(sc.context(), view, kv, sp, prefix, sp.n_tokens - prefix - 3, true, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.rows_in, nullptr);
    EXPECT_EQ(g.rows_in->ne[1], 3);

    LogCapture log;
    EXPECT_EQ(cq::build_step_graph(sc.context(), view, kv, 4096, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary_qwen step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"));
    EXPECT_NE(cq::build_step_graph(sc.context(), view, kv, 1024, false).graph, nullptr);
    lm::KvCache batched;
    ASSERT_TRUE(lm::kv_init_batched(batched, m->plan.primary, 1024, 8, 2, 2, 2, GGML_TYPE_F16));
    // Differs from the accepted call further down only in the last argument, flash attention, so
    // that alone causes the refusal.
    EXPECT_EQ(cq::build_prefill_graph_batched(sc.context(), view, batched, 40, 3, 2, false).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary_qwen prefill(batched): invalid arg"));
    EXPECT_EQ(cq::build_step_graph_batched(sc.context(), view, batched, 1024, 2, false).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary_qwen step(batched): invalid arg"));
    // Flash attention is on here, but the call asks for 3 sequences from a cache made for 2.
    EXPECT_EQ(cq::build_prefill_graph_batched(sc.context(), view, batched, 40, 3, 3, true).graph, nullptr);
    EXPECT_NE(cq::build_prefill_graph_batched(sc.context(), view, batched, 40, 3, 2, true).graph, nullptr);
    EXPECT_NE(cq::build_step_graph_batched(sc.context(), view, batched, 1024, 2, true).graph, nullptr);
    // Released by hand while the model whose backend it was made on is still alive. Only EXPECT
    // checks stand between the set-up and this line, so a failed check does not skip it.
    batched.free();
}

} // namespace
