// Against transformers: a seeded tiny MoonshineForConditionalGeneration (head width 16 padded to 24,
// partial rotary embedding), converted by tools/convert moonshine, gives the same
// encoder output, teacher-forced logits and greedy tokens on a fixed 1 s clip. The golden files in
// reference/ are written by tools/reference/moonshine/make_case.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "harness.h"
#include "support/raw_file.h"
#include "support/reference_case.h"

namespace {

std::string golden(const std::string &name) {
    return std::string(VELORA_TESTS_SOURCE_DIR) + "/library/arch/moonshine/reference/" + name;
}

std::vector<float> read_f32(const std::string &name) { return velora_test::read_f32(golden(name)); }

std::vector<int32_t> read_line(const std::string &label) {
    return velora_test::labelled_values<int32_t>(golden("tokens.txt"), label);
}

using velora_test::max_abs_diff;

TEST(MoonshineReference, EncoderLogitsAndGreedyTokensMatchTransformers) {
    moonshine_test::ModelPtr m;
    ASSERT_EQ(moonshine_test::load(golden("model.gguf"), m), VELORA_OK);
    EXPECT_EQ(m->hparams.pad_head_dim_to_multiple_of, 12);
    const std::vector<float> audio = read_f32("audio.f32");
    ASSERT_EQ(audio.size(), 16000u);
    moonshine_test::Compute c(*m);

    int T = 0;
    const std::vector<float> enc = moonshine_test::encode(c, *m, audio, T);
    ASSERT_EQ(T, 40);
    EXPECT_LT(max_abs_diff(enc, read_f32("encoder.f32")), 2e-4); // unit-scale values

    velora::decode::EncDecKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 32, 40, 32, 2, GGML_TYPE_F32, "moonshine"));
    auto cross = velora::moonshine::build_cross_kv_graph(c.context(), m->weights, m->hparams, kv, 40);
    ASSERT_TRUE(c.run(cross.graph, [&] { moonshine_test::set_f32(cross.encoder_out, enc); }));

    // Teacher-forced raw logits of the forced tokens in one graph.
    const std::vector<int32_t> forced = read_line("forced");
    EXPECT_LT(max_abs_diff(moonshine_test::teacher_forced_logits(c, *m, kv, forced, 40), read_f32("logits.f32")),
              1e-3); // logits up to ~15

    // Greedy tokens through a fresh session's run would stop on the repetition guard; here the
    // per-token decoder steps as many tokens as the reference generated.
    const std::vector<int32_t> want = read_line("greedy");
    std::vector<int32_t> got;
    int32_t token = m->hparams.decoder_start_token_id;
    for (int p = 0; p < static_cast<int>(want.size()); ++p) {
        auto step =
            velora::moonshine::build_decoder_graph_kv(c.context(), m->weights, m->hparams, kv, 1, p, 40, true, true);
        ASSERT_NE(step.argmax, nullptr);
        ASSERT_TRUE(c.run(step.graph, [&] {
            moonshine_test::set_i32(step.token_ids, {token});
            moonshine_test::set_i32(step.pos_ids, {p});
        }));
        ggml_backend_tensor_get(step.argmax, &token, 0, sizeof token);
        if (token == m->hparams.eos_token_id) break;
        got.push_back(token);
    }
    EXPECT_EQ(got, want);
}

} // namespace
