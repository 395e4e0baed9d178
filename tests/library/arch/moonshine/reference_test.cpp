// Against transformers: a seeded tiny MoonshineForConditionalGeneration (head width 16 padded to 24,
// partial rotary embedding), converted by tools/convert moonshine, gives the same
// encoder output, teacher-forced logits and greedy tokens on a fixed 1 s clip. The golden files in
// reference/ are written by tools/reference/moonshine/make_case.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "harness.h"

namespace {

std::string golden(const std::string &name) {
    return std::string(VELORA_TESTS_SOURCE_DIR) + "/library/arch/moonshine/reference/" + name;
}

std::vector<float> read_f32(const std::string &name) {
    std::ifstream f(golden(name), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

std::vector<int32_t> read_line(const std::string &label) {
    std::ifstream f(golden("tokens.txt"));
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key != label) continue;
        std::vector<int32_t> out;
        for (int v; in >> v;)
            out.push_back(v);
        return out;
    }
    return {};
}

double max_abs_diff(const std::vector<float> &a, const std::vector<float> &b) {
    double worst = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
    return worst;
}

TEST(MoonshineReference, EncoderLogitsAndGreedyTokensMatchTransformers) {
    moonshine_test::ModelPtr m;
    ASSERT_EQ(moonshine_test::load(golden("model.gguf"), m), VELORA_OK);
    EXPECT_EQ(m->hparams.pad_head_dim_to_multiple_of, 12);
    const std::vector<float> audio = read_f32("audio.f32");
    ASSERT_EQ(audio.size(), 16000u);
    moonshine_test::Compute c(*m);

    auto enc_g = velora::moonshine::build_encoder_graph(c.context(), m->weights, m->hparams, 16000, true);
    ASSERT_NE(enc_g.graph, nullptr);
    ASSERT_EQ(enc_g.T_enc, 40);
    std::vector<int32_t> pos(40);
    for (int i = 0; i < 40; ++i)
        pos[static_cast<size_t>(i)] = i;
    ASSERT_TRUE(c.run(enc_g.graph, [&] {
        moonshine_test::set_f32(enc_g.audio_in, audio);
        moonshine_test::set_i32(enc_g.pos_ids, pos);
    }));
    const std::vector<float> enc = moonshine_test::get_f32(enc_g.output);
    EXPECT_LT(max_abs_diff(enc, read_f32("encoder.f32")), 2e-4); // unit-scale values

    velora::decode::EncDecKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 32, 40, 32, 2, GGML_TYPE_F32, "moonshine"));
    auto cross = velora::moonshine::build_cross_kv_graph(c.context(), m->weights, m->hparams, kv, 40);
    ASSERT_TRUE(c.run(cross.graph, [&] { moonshine_test::set_f32(cross.encoder_out, enc); }));

    // Teacher-forced raw logits of the forced tokens in one graph.
    const std::vector<int32_t> forced = read_line("forced");
    const int n = static_cast<int>(forced.size());
    auto g = velora::moonshine::build_decoder_graph_kv(c.context(), m->weights, m->hparams, kv, n, 0, 40, true, true);
    ASSERT_NE(g.graph, nullptr);
    std::vector<float> mask(static_cast<size_t>(n * n), -INFINITY);
    std::vector<int32_t> fpos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        fpos[static_cast<size_t>(i)] = i;
        for (int j = 0; j <= i; ++j)
            mask[static_cast<size_t>(i * n + j)] = 0.0f;
    }
    ASSERT_TRUE(c.run(g.graph, [&] {
        moonshine_test::set_i32(g.token_ids, forced);
        moonshine_test::set_i32(g.pos_ids, fpos);
        moonshine_test::set_f32(g.causal_mask, mask);
    }));
    EXPECT_LT(max_abs_diff(moonshine_test::get_f32(g.output), read_f32("logits.f32")), 1e-3); // logits up to ~15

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
