// Against transformers: a seeded tiny CohereAsrForConditionalGeneration, converted by
// tools/convert cohere_asr, gives the same log-mel features, encoder output (after the bridge),
// teacher-forced logits and greedy tokens on a fixed 1 s clip. The golden files in
// tests/reference/cohere/ are written by tools/reference/cohere/make_case.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arch/cohere/graphs.h"
#include "common/fastconformer/encoder_inputs.h"
#include "harness.h"
#include "support/reference_case.h"

namespace {

using velora::cohere::CohereKvCache;

std::string golden(const std::string &name) { return velora_test::reference_file("cohere", name); }

// Reads a file of raw floats in the machine's byte order. Integer division drops an incomplete
// value at the end: 10 bytes give 2 floats. A file that cannot be opened gives an empty vector,
// which the size checks of the callers turn into a failure.
std::vector<float> read_f32(const std::string &name) {
    std::ifstream f(golden(name), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// The integers stored under `label` in tokens.txt; the tests use the labels forced, prompt and
// greedy.
std::vector<int32_t> read_line(const std::string &label) {
    return velora_test::labelled_values<int32_t>(golden("tokens.txt"), label);
}

using velora_test::max_abs_diff;
using velora_test::set_f32;
using velora_test::set_i32;

// The converted reference model with a scheduler on its backends. Unlike the other tests, this
// loads a stored GGUF file rather than a written fixture.
struct Reference : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(cohere_test::load(golden("model.gguf"), m), VELORA_OK);
        // Built after the load, since it takes the backends from the model's plan.
        compute = std::make_unique<cohere_test::Compute>(*m);
    }
    // The encoder output of the reference features, T rows of the decoder width.
    std::vector<float> encode(const std::vector<float> &mel, int frames, int &T) {
        auto g = velora::cohere::build_encoder_graph(compute->context(), m->weights, m->hparams, frames, GGML_TYPE_F32,
                                                     m->backend_name.c_str());
        EXPECT_NE(g.graph, nullptr);
        // ASSERT macros return without a value and cannot be used in a function that returns one,
        // so the failure is recorded above and the function leaves by hand.
        if (g.graph == nullptr) return {};
        std::vector<float> table, inv;
        // The builder decides how many positions the graph needs, so the table is filled from its
        // geometry and not from the frame count.
        velora::fastconformer::fill_pos_table(table, inv, m->hparams.enc_d_model, g.geometry.n_pos, g.geometry.centre);
        EXPECT_TRUE(compute->run(g.graph, [&] {
            set_f32(g.mel_in, mel);
            set_f32(g.pos_emb, table);
        }));
        T = g.T;
        return cohere_test::get_f32(g.output);
    }
    // Declared before `compute` so that it is destroyed after it: the scheduler uses the model's
    // backends.
    cohere_test::ModelPtr m;
    std::unique_ptr<cohere_test::Compute> compute;
};

TEST_F(Reference, FeaturesMatchTransformers) {
    const std::vector<float> audio = read_f32("audio.f32"), want = read_f32("features.f32");
    ASSERT_EQ(audio.size(), 16000u);
    std::vector<float> mel;
    int32_t bins = 0, frames = 0;
    ASSERT_EQ(m->mel->compute(audio.data(), audio.size(), mel, bins, frames), 0);
    const int ref_frames = static_cast<int>(want.size() / 128);
    ASSERT_EQ(bins, 128);
    // The front end may give more frames than the reference, and the extra ones are not compared.
    // Fewer would make the loop below read the wrong values.
    ASSERT_GE(frames, ref_frames);
    double worst = 0.0;
    // Features are stored bin by bin, so each side is indexed with its own frame count. With 101
    // frames against 100, bin 2 at frame 5 is element 207 on one side and 205 on the other.
    for (int b = 0; b < 128; ++b)
        for (int t = 0; t < ref_frames; ++t)
            worst = std::max(worst, std::fabs(double(mel[size_t(b * frames + t)]) - want[size_t(b * ref_frames + t)]));
    EXPECT_LT(worst, 2e-3); // normalised log-mel values of unit scale
}

// Follows the whole model in order: encoder, cross-attention cache, teacher-forced logits, then
// greedy decoding. A failure in an early stage explains those after it.
TEST_F(Reference, EncoderLogitsAndGreedyTokensMatchTransformers) {
    const std::vector<float> feats = read_f32("features.f32");
    const int frames = static_cast<int>(feats.size() / 128);
    int T = 0;
    const std::vector<float> enc = encode(feats, frames, T);
    // One second at 80 ms per encoder frame is 12.5 frames, rounded up to 13.
    ASSERT_EQ(T, 13);
    EXPECT_LT(max_abs_diff(enc, read_f32("encoder.f32")), 1e-3); // unit-scale values

    const int H = m->hparams.dec_hidden_size, L = m->hparams.dec_n_layers;
    CohereKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 64, T, H, L, GGML_TYPE_F32, "cohere"));
    auto cross = velora::cohere::build_cross_kv_graph(compute->context(), m->weights, m->hparams, kv, T);
    // Stores the encoder's keys and values in the cache. The decoder graphs take no encoder input
    // of their own, so this must run before them.
    ASSERT_TRUE(compute->run(cross.graph, [&] { set_f32(cross.encoder_out, enc); }));

    // Teacher-forced raw logits of the prompt and the greedy tokens in one graph.
    const std::vector<int32_t> forced = read_line("forced");
    const int n = static_cast<int>(forced.size());
    auto g =
        velora::cohere::build_decoder_graph_kv(compute->context(), m->weights, m->hparams, kv, n, 0, T, false, true);
    ASSERT_NE(g.graph, nullptr);
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        pos[size_t(i)] = i;
    // Row q is the position that looks, column k the one looked at. Later positions get -1e9,
    // which softmax turns into a weight of zero. For n = 3 the blocked elements are 1, 2 and 5.
    std::vector<float> mask(size_t(n) * n, 0.0f);
    for (int q = 0; q < n; ++q)
        for (int k = q + 1; k < n; ++k)
            mask[size_t(q * n + k)] = -1e9f;
    ASSERT_TRUE(compute->run(g.graph, [&] {
        set_i32(g.token_ids, forced);
        set_i32(g.pos_ids, pos);
        set_f32(g.causal_mask, mask);
    }));
    const std::vector<float> logits = cohere_test::get_f32(ggml_graph_get_tensor(g.graph, "dec.logits_raw"));
    EXPECT_LT(max_abs_diff(logits, read_f32("logits.f32")), 1e-3);

    // Greedy tokens: the prompt in one graph, then one step per token.
    const std::vector<int32_t> prompt = read_line("prompt"), want = read_line("greedy");
    ASSERT_EQ(prompt.size(), 10u);
    // Starts again at position 0, writing over the self-attention entries the teacher-forced graph
    // left. The cross-attention entries are still those of the same clip and are reused.
    auto p =
        velora::cohere::build_decoder_graph_kv(compute->context(), m->weights, m->hparams, kv, 10, 0, T, true, true);
    // `pos` already counts up from 0 for the forced tokens, which begin with the prompt, so
    // cutting it to ten leaves 0 to 9.
    pos.resize(10);
    mask.assign(100, 0.0f);
    for (int q = 0; q < 10; ++q)
        for (int k = q + 1; k < 10; ++k)
            mask[size_t(q * 10 + k)] = -1e9f;
    ASSERT_TRUE(compute->run(p.graph, [&] {
        set_i32(p.token_ids, prompt);
        set_i32(p.pos_ids, pos);
        set_f32(p.causal_mask, mask);
    }));
    int32_t token = 0;
    ggml_backend_tensor_get(p.argmax, &token, 0, sizeof token);
    std::vector<int32_t> got;
    // `step` is the position of the token being fed: the first one after the ten prompt tokens
    // goes to position 10. The size bound ends the loop when the model never gives the end token.
    for (int step = 10; token != m->hparams.eos_id && got.size() < want.size(); ++step) {
        got.push_back(token);
        auto s = velora::cohere::build_decoder_graph_kv(compute->context(), m->weights, m->hparams, kv, 1, step, T,
                                                        true, true);
        // No mask is set, because a graph for a single token has no mask input.
        ASSERT_TRUE(compute->run(s.graph, [&] {
            set_i32(s.token_ids, {token});
            set_i32(s.pos_ids, {step});
        }));
        ggml_backend_tensor_get(s.argmax, &token, 0, sizeof token);
    }
    EXPECT_EQ(got, want);
}

} // namespace
