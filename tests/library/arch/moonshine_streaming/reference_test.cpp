// Against transformers: a seeded tiny MoonshineStreamingForConditionalGeneration (sliding windows
// (3, 2) and (4, 0), encoder heads narrower than its width, an adapter projection, decoder head width
// 16 padded to 24), converted by tools/convert moonshine_streaming, gives the same front-end and
// encoder outputs (whole and in windows), teacher-forced logits and greedy tokens on a fixed 1 s clip.
// The golden files are written by tools/reference/moonshine_streaming/make_case.py.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/run.h"
#include "arch/moonshine_streaming/runners.h"
#include "harness.h"
#include "support/raw_file.h"
#include "support/reference_case.h"
#include "support/sched_compute.h"
#include "support/scoped_env.h"

namespace {

namespace ms = velora::moonshine_streaming;

// Golden files supply a converted model, a clip and the expected arrays, and the fixture loads the
// model and clip anew for each test. The first test drives the encoder graph by hand to tap its
// front end, then encodes the same clip through the runner with two window settings. The second
// follows the data further: encoder output, adapter, cross-attention cache, then a decoder pass
// over given tokens, and at last the run hook from raw audio. Tolerances widen along that path,
// from 1e-4 at the front end to 1e-3 at the logits, while token ids must match exactly.
std::string golden(const std::string &name) { return velora_test::reference_file("moonshine_streaming", name); }

std::vector<float> read(const std::string &name) { return velora_test::read_f32(golden(name)); }

// Several token lists share tokens.txt, and the label picks one of them; the tests use "forced"
// and "greedy".
std::vector<int32_t> read_line(const std::string &label) {
    return velora_test::labelled_values<int32_t>(golden("tokens.txt"), label);
}

// (rows, cols) row-major from a (cols, rows) row-major block.
std::vector<float> transpose(const std::vector<float> &x, size_t rows, size_t cols) {
    std::vector<float> y(x.size());
    // With 50 rows and 32 columns, the value for frame 1, channel 2 moves from x[2 * 50 + 1] =
    // x[101] to y[1 * 32 + 2] = y[34].
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c)
            y[r * cols + c] = x[c * rows + r];
    return y;
}

struct MoonshineStreamingReference : ::testing::Test {
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use m
        // without checking it.
        ASSERT_EQ(mss_test::load(golden("model.gguf"), m), VELORA_OK);
        audio = read("audio.f32");
        // The tests pass the literal 16000 along with audio.data(), so a shorter file would be
        // read past its end.
        ASSERT_EQ(audio.size(), 16000u);
        s = mss_test::session(*m);
    }
    // Members are destroyed in reverse order, so the session declared after the model goes before
    // the model it was made from.
    mss_test::ModelPtr m;
    mss_test::SessionPtr s;
    std::vector<float> audio;
};

TEST_F(MoonshineStreamingReference, FrontEndAndEncoderMatchTransformers) {
    // These settings confirm that the golden model takes the less common paths. The decoder's head
    // width of 16 is padded to the next multiple of 12, which is 24.
    EXPECT_TRUE(m->hparams.adapter_has_proj);
    EXPECT_EQ(m->hparams.enc_head_dim, 12);
    EXPECT_EQ(m->hparams.pad_head_dim_to_multiple_of, 12);
    velora_test::SchedCompute c(m->plan.backends, 1);
    ms::EncoderBuild g = ms::build_encoder_graph(c.context(), m->weights, m->hparams, 16000, true);
    ASSERT_NE(g.graph, nullptr);
    // 16000 samples at 320 per encoder frame give 50 frames, the size used for the masks and the
    // transpose below.
    ASSERT_EQ(g.T_enc, 50);
    ggml_tensor *conv2 = g.taps.back();
    // Marking the tap as an output has to come before the graph is allocated and run. Otherwise
    // the allocator may reuse its memory for later nodes, and the values read back would be
    // overwritten ones.
    ggml_set_output(conv2);
    ASSERT_TRUE(c.run(g.graph, [&] {
        ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
        std::vector<float> mask(50 * 50);
        for (int i = 0; i < 2; ++i) {
            // Entries 2i and 2i + 1 are the left and right windows of layer i, so layer 0 takes
            // (3, 2) and layer 1 takes (4, 0). One buffer serves both layers because setting the
            // tensor copies it.
            ms::build_sliding_window_mask(50, m->hparams.sliding_windows[2 * i], m->hparams.sliding_windows[2 * i + 1],
                                          mask.data());
            ggml_backend_tensor_set(g.masks[static_cast<size_t>(i)], mask.data(), 0, mask.size() * sizeof(float));
        }
    }));
    std::vector<float> front(static_cast<size_t>(ggml_nelements(conv2)));
    ggml_backend_tensor_get(conv2, front.data(), 0, front.size() * sizeof(float));
    // The tensor varies fastest along frames, so it is turned into 50 rows of 32 channels before
    // the comparison.
    EXPECT_LT(mss_test::max_abs_diff(transpose(front, 50, 32), read("embedder.f32")), 1e-4);

    const std::vector<float> want = read("encoder.f32");
    // A window of 1024 exceeds the clip's 50 frames and takes it whole, while 8 cuts it into
    // pieces. Both must give the same output, so the cuts may not show.
    for (const char *window : {"1024", "8"}) {
        velora_test::ScopedEnv env("VELORA_MOONSHINE_STREAMING_ENC_WINDOW", window);
        std::vector<float> enc;
        int T = 0;
        ASSERT_EQ(ms::encode_pcm_to_host(*s, *m, audio.data(), 16000, false, enc, T), VELORA_OK);
        ASSERT_EQ(T, 50);
        EXPECT_LT(mss_test::max_abs_diff(enc, want), 2e-4) << "windows of " << window; // unit-scale values
    }
}

TEST_F(MoonshineStreamingReference, TeacherForcedLogitsAndGreedyTokensMatchTransformers) {
    std::vector<float> enc, adapted;
    int T = 0;
    ASSERT_EQ(ms::encode_pcm_to_host(*s, *m, audio.data(), 16000, false, enc, T), VELORA_OK);
    ASSERT_EQ(ms::apply_adapter_window(*s, *m, enc.data(), T, 0, false, adapted), VELORA_OK);
    velora::decode::EncDecKvCache kv;
    // The cache has 64 decoder positions and T encoder frames. F32 elements keep half-precision
    // rounding out of the logits comparison.
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m->plan.primary, 64, T, 48, 2, GGML_TYPE_F32, "test"));
    velora_test::SchedCompute c(m->plan.backends, 1);
    ms::CrossKVBuild cross = ms::build_cross_kv_graph(c.context(), m->weights, m->hparams, kv, T);
    // This run fills the cross-attention part of kv, so it has to finish before the decoder graph
    // that reads it is run.
    ASSERT_TRUE(c.run(
        cross.graph, [&] { ggml_backend_tensor_set(cross.input, adapted.data(), 0, adapted.size() * sizeof(float)); }));
    const std::vector<int32_t> forced = read_line("forced");
    const int n = static_cast<int>(forced.size());
    ms::DecoderBuild g = ms::build_decoder_graph_kv(c.context(), m->weights, m->hparams, kv, n, 0, T, true, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(c.run(g.graph, [&] {
        std::vector<int32_t> pos(static_cast<size_t>(n));
        // The mask is added to the attention scores: 0 lets token i see token j, and minus
        // infinity shuts it out. For n = 3 the first row is 0, -inf, -inf and the last is all
        // zeros.
        std::vector<float> mask(static_cast<size_t>(n * n));
        for (int i = 0; i < n; ++i) {
            pos[static_cast<size_t>(i)] = i;
            for (int j = 0; j < n; ++j)
                mask[static_cast<size_t>(i * n + j)] = j <= i ? 0.0f : -INFINITY;
        }
        ggml_backend_tensor_set(g.token_ids, forced.data(), 0, forced.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }));
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, logits.data(), 0, logits.size() * sizeof(float));
    EXPECT_LT(mss_test::max_abs_diff(logits, read("logits.f32")), 1e-3);

    // The run hook decodes further (its budget is 30 tokens); the reference generated 12.
    const std::vector<int32_t> want = read_line("greedy");
    // Without this check, an empty golden list would match an empty result.
    ASSERT_EQ(want.size(), 12u);
    // The status is left unchecked because a decode that uses up its budget returns a truncation
    // error and still keeps its tokens. Comparing the first 12 ids is enough.
    ms::run(s.get(), audio.data(), 16000, nullptr);
    std::vector<int32_t> got;
    for (const auto &t : s->result.tokens)
        if (got.size() < want.size()) got.push_back(t.id);
    EXPECT_EQ(got, want);
}

} // namespace
