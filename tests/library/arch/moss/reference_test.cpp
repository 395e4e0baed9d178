// moss against transformers: a seeded tiny recogniser (WhisperEncoder, the adaptor and a Qwen3ForCausalLM)
// converted by tools/convert moss gives the same log-mel features and encoder output of the first chunk, the
// same audio rows over both chunks' kept frames, the same prompt with its time markers, last-position logits
// and greedy tokens. The committed model.gguf and golden.gguf are written by tools/reference/moss/make_case.py.
// The encoder's arithmetic is WhisperEncoder's; what moss adds around it (2 s chunks analysed at full length,
// only the frames of real audio kept, the merge into audio tokens) is the reference script's own code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/moss/audio_span.h"
#include "arch/moss/encoder.h"
#include "common/llm/greedy.h"
#include "common/whisper_encoder/graph.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/reference_case.h"

namespace {

using moss_test::ModelPtr;
namespace mo = velora::moss;
namespace llm = velora::llm;

using velora_test::max_abs_diff;

TEST(MossReference, FeaturesEncoderRowsLogitsAndTokensMatchTransformers) {
    const velora_test::GoldenFile golden(velora_test::reference_file("moss", "golden.gguf"));
    ASSERT_TRUE(golden.ok());
    ModelPtr m;
    ASSERT_EQ(moss_test::load(velora_test::reference_file("moss", "model.gguf"), m), VELORA_OK);
    auto s = moss_test::session(*m, 1);
    ASSERT_NE(s, nullptr);
    auto &ms = moss_test::ms(s);
    const mo::MossHParams &hp = m->hparams;
    const int M = hp.enc.num_mel_bins, D = hp.enc.d_model;

    // The first chunk's log-mel: frames x mels in the reference, mel-major here.
    const std::vector<float> audio = golden.f32("golden.audio");
    const int64_t C = mo::chunk_samples(hp);
    ASSERT_EQ(C, 32000);
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(m->mel->compute(audio.data(), static_cast<size_t>(C), mel, mels, frames, 1), 0);
    const std::vector<float> want_mel = golden.f32("golden.features");
    ASSERT_EQ(want_mel.size(), static_cast<size_t>(frames) * M);
    const std::vector<float> frame_major = velora_test::frame_major(mel, M, frames);
    EXPECT_LT(max_abs_diff(frame_major, want_mel), 3e-4);

    // Its encoder output.
    ASSERT_TRUE(velora::graph_exec::ensure_scheduler(ms, m->plan, "moss"));
    ASSERT_TRUE(velora::graph_exec::new_compute_ctx(ms, 16u << 20));
    const auto g = velora::whisper_encoder::build_encoder(ms.graph_ctx, m->weights.encoder, hp.enc, frames, false);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(velora::graph_exec::alloc_graph(ms, g.graph, "moss", 0));
    velora::graph_exec::set_input_f32(g.mel_in, frame_major);
    ASSERT_EQ(velora::graph_exec::compute_graph(ms, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> enc;
    velora::graph_exec::read_f32(g.output, 0, ggml_nelements(g.output), enc);
    EXPECT_EQ(enc.size(), static_cast<size_t>(frames / 2) * D);
    EXPECT_LT(max_abs_diff(enc, golden.f32("golden.encoder")), 2e-3);

    // The audio rows of both chunks' kept frames.
    std::vector<float> rows;
    int32_t n_audio = 0;
    int64_t fe = 0, en = 0;
    ASSERT_EQ(mo::encode_one(ms, *m, audio.data(), static_cast<int>(audio.size()), false, rows, n_audio, fe, en),
              VELORA_OK);
    EXPECT_EQ(n_audio, 32);
    EXPECT_LT(max_abs_diff(rows, golden.f32("golden.audio_rows")), 3e-3);

    // The prompt with markers at seconds 1 and 2, the last position's logits and the greedy tokens.
    std::vector<int32_t> prompt, positions;
    mo::build_prompt_tokens(hp, n_audio, prompt, positions);
    ASSERT_EQ(prompt, golden.i32("golden.prompt"));
    const llm::DecoderView view = mo::decoder_view(m->weights, hp);
    const std::vector<float> want_logits = golden.f32("golden.logits");
    const std::vector<int32_t> greedy = golden.i32("golden.greedy");
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        ASSERT_EQ(
            ms.prepare_cache(m->plan.primary, 1024, {hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers}, "reference"),
            VELORA_OK);
        llm::SplicedPrompt sp;
        sp.ids = prompt.data();
        sp.n_tokens = static_cast<int32_t>(prompt.size());
        sp.rows = rows.data();
        sp.n_rows = n_audio;
        sp.row_positions = positions.data();
        llm::PrefillOpts po;
        po.flash = flash;
        llm::PrefillOutcome pre;
        ASSERT_EQ(llm::run_prefill(ms, view, ms.kv, sp, po, "reference", 32u << 20, pre), VELORA_OK);
        EXPECT_LT(max_abs_diff(pre.logits, want_logits), 3e-3);
        std::vector<int32_t> tokens{pre.first_token};
        llm::GreedyConfig gc;
        gc.budget = static_cast<int32_t>(greedy.size());
        gc.n_kv = 1024;
        gc.kv_cap = 1024;
        gc.backend = m->plan.primary;
        gc.flash = flash;
        gc.step_caller = "reference step";
        gc.run_caller = "reference";
        gc.eos = -1;
        llm::Stop stop;
        ASSERT_EQ(llm::run_greedy(ms, view, ms.kv, gc, tokens, stop), VELORA_OK);
        EXPECT_EQ(tokens, greedy);
    }
}

} // namespace
