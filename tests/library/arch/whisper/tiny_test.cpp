// The real tiny geometry: a GGUF and a legacy file of the same F16 weights load with the same
// numbers, the graphs build at full window and context sizes, and the encoder matches the reference.
#include <gtest/gtest.h>

#include "arch/whisper/graphs.h"
#include "fixtures/whisper/whisper_fixture.h"
#include "harness.h"
#include "reference.h"
#include "support/temp_dir.h"

namespace {

using velora::decode::EncDecKvCache;
using velora::whisper::WhisperModel;
using velora_test::WhisperFixture;
using velora_test::WhisperProfile;
using namespace whisper_test;

// F16 weights against the same rounded weights (see the compact checks).
constexpr double k_tol = 1e-2;

TEST(WhisperTiny, GgufAndLegacyFilesLoadBuildAndComputeAlike) {
    const WhisperFixture fx(WhisperProfile::tiny(), GGML_TYPE_F16, 3);
    velora_test::TempDir dir;
    const std::string gguf = dir.file("tiny.gguf"), bin = dir.file("tiny.bin");
    ASSERT_TRUE(fx.write_gguf(gguf));
    ASSERT_TRUE(fx.write_bin(bin));
    LoadedModel a, b;
    ASSERT_EQ(load(gguf, a), VELORA_OK);
    ASSERT_EQ(load(bin, b), VELORA_OK);
    const WhisperModel &ma = a.whisper(), &mb = b.whisper();
    EXPECT_EQ(ma.variant, "whisper-tiny");
    EXPECT_EQ(mb.variant, "whisper-tiny");
    for (const WhisperModel *m : {&ma, &mb}) {
        EXPECT_EQ(m->hparams.encoder.d_model, 384);
        EXPECT_EQ(m->hparams.encoder.n_heads, 6);
        EXPECT_EQ(m->hparams.decoder.vocab_size, 51865);
        EXPECT_EQ(m->hparams.no_timestamps_token_id, 50363);
        EXPECT_EQ(m->hparams.transcribe_token_id, 50359);
        EXPECT_EQ(m->language_token_ids.size(), 99u);
        EXPECT_EQ(m->caps.n_languages, 99);
    }

    Compute c(ma);
    // A full 30 s window builds; one frame more is odd, two more exceed the 1500 positions.
    EXPECT_NE(velora::whisper::build_encoder_graph(c.context(), ma.weights, ma.hparams, 3000, true).graph, nullptr);
    EXPECT_EQ(velora::whisper::build_encoder_graph(c.context(), ma.weights, ma.hparams, 3001, true).graph, nullptr);
    EXPECT_EQ(velora::whisper::build_encoder_graph(c.context(), ma.weights, ma.hparams, 3002, true).graph, nullptr);

    // A 1500-frame window in a 448-row cache: 1536 cross rows, so the cached graphs take a cross mask,
    // and the self span is padded to the granule but capped at the context.
    EncDecKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, c.primary(), 448, 1500, 384, 4, GGML_TYPE_F16, "whisper"));
    EXPECT_EQ(kv.n_cross_rows, 1536);
    const struct { int n_past, span; } spans[] = {{5, 256}, {300, 448}};
    for (const auto &s : spans) {
        const auto g = velora::whisper::build_decoder_graph_kv(c.context(), ma.weights, ma.hparams, kv, 1, s.n_past,
                                                               1500, 256, true, true);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_NE(g.causal_mask, nullptr);
        EXPECT_EQ(g.causal_mask->ne[0], s.span) << s.n_past;
        ASSERT_NE(g.cross_mask, nullptr);
        EXPECT_EQ(g.cross_mask->ne[0], 1536);
    }
    const auto step = velora::whisper::build_step_graph(c.context(), ma.weights, ma.hparams, kv, 448, 1500, true);
    ASSERT_NE(step.graph, nullptr);
    ASSERT_NE(step.cross_mask, nullptr);
    EXPECT_EQ(step.cross_mask->ne[0], 1536);

    // A short input through both models: identical numbers, and close to the reference.
    const int frames = 20;
    const std::vector<float> mel = velora_test::random_values(static_cast<size_t>(frames) * 80, 5, 1.0f);
    std::vector<float> out[2];
    const WhisperModel *models[2] = {&ma, &mb};
    for (int i = 0; i < 2; ++i) {
        Compute ci(*models[i]);
        const auto g =
            velora::whisper::build_encoder_graph(ci.context(), models[i]->weights, models[i]->hparams, frames, true);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(ci.run(g.graph, [&] { set_f32(g.mel_in, mel); }));
        out[i] = get_f32(g.output);
    }
    EXPECT_EQ(out[0], out[1]);
    const whisper_ref::Reference ref(fx);
    EXPECT_LT(max_rel_error(out[0], ref.encode(mel, frames)), k_tol);
}

} // namespace
