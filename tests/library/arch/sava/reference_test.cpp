// The reference check: a seeded tiny model built in PyTorch (tools/reference/sava/make_case.py) over
// a whole signal at once, from torch's stft, grouped conv1d, softplus, rms_norm and
// scaled_dot_product_attention, against this family's streamed steps of the same model file.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/sava/frontend.h"
#include "debug_dump.h"
#include "harness.h"
#include "support/reference_case.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using velora_test::GoldenFile;
using velora_test::max_scaled_error;

// Constructors cannot hold GoogleTest's ASSERT macros, so the load result is kept in status. A
// test must check it before using *model, which may be null after a failed load.
struct Case {
    Case() : golden(velora_test::reference_file("sava", "golden.gguf")) {
        velora_model *m = nullptr;
        status = velora_model_load_file(velora_test::reference_file("sava", "model.gguf").c_str(), nullptr, &m);
        // The raw handle passes to model here, which frees it when the Case goes.
        model.reset(static_cast<velora::sava::Model *>(m));
        frames = static_cast<int>(golden.u32("frames"));
        pcm = golden.f32("pcm");
    }
    GoldenFile golden;
    sava_test::ModelPtr model;
    velora_status status = VELORA_OK;
    int frames = 0;
    std::vector<float> pcm;
};

// Takes every stride-th logit from index 0. turn_logits holds n_turn_horizons values per frame, so
// that stride keeps the first horizon: with two horizons, entries 0, 2 and 4 belong to frames 0, 1
// and 2. The stride must be at least 1, or the loop would not advance.
std::vector<float> sigmoid(const std::vector<float> &logits, size_t stride = 1) {
    std::vector<float> p;
    for (size_t i = 0; i < logits.size(); i += stride)
        p.push_back(1.0f / (1.0f + std::exp(-logits[i])));
    return p;
}

TEST(SavaReference, FeaturesMatchTorchStft) {
    Case c;
    ASSERT_TRUE(c.golden.ok());
    ASSERT_EQ(c.status, VELORA_OK);
    const velora::sava::Model &m = *c.model;
    velora::sava::FrontendScratch scratch;
    // The context starts as silence and is passed on from call to call, so the frames must be fed
    // in order.
    std::vector<float> context(static_cast<size_t>(m.hparams.context_samples), 0.0f), got;
    std::vector<float> mel(static_cast<size_t>(m.hparams.mel_width));
    for (int f = 0; f < c.frames; ++f) {
        const float e =
            velora::sava::frame_features(m, scratch, context, c.pcm.data() + f * m.hparams.frame_samples, mel.data());
        // Each frame adds mel_width features followed by the value the call returns, mel_width + 1
        // floats in all, which is the layout the golden features must have.
        got.insert(got.end(), mel.begin(), mel.end());
        got.push_back(e);
    }
    EXPECT_LT(max_scaled_error(got, c.golden.f32("features")), 1e-5);
}

// Streamed one frame at a time, in one call of all frames, and batched with two other sessions: each
// gives torch's probabilities (tolerance 1e-4).
TEST(SavaReference, StreamedOutputsMatchTorch) {
    Case c;
    ASSERT_EQ(c.status, VELORA_OK);
    const velora::sava::Model &m = *c.model;
    const size_t n = static_cast<size_t>(c.frames), frame = static_cast<size_t>(m.hparams.frame_samples);
    const std::vector<float> want_speech = sigmoid(c.golden.f32("speech_la_logit"));
    const std::vector<float> want_turn =
        sigmoid(c.golden.f32("turn_logits"), static_cast<size_t>(m.hparams.n_turn_horizons));
    // One turn probability per frame has to remain after the stride, or the comparisons below
    // would pair different frames.
    ASSERT_EQ(want_turn.size(), n);

    // whole and single are separate sessions, so both start from an empty stream and neither sees
    // the other's state.
    sava_test::TurnPtr whole = sava_test::new_turn(m), single = sava_test::new_turn(m);
    std::vector<float> turn(n), speech(n), turn1(n), speech1(n);
    ASSERT_EQ(velora::sava::turn_step(whole.get(), c.pcm.data(), c.frames, turn.data(), speech.data()), VELORA_OK);
    for (size_t f = 0; f < n; ++f)
        ASSERT_EQ(velora::sava::turn_step(single.get(), c.pcm.data() + f * frame, 1, &turn1[f], &speech1[f]),
                  VELORA_OK);
    EXPECT_LT(max_scaled_error(turn, want_turn), 1e-4);
    EXPECT_LT(max_scaled_error(speech, want_speech), 1e-4);
    EXPECT_LT(max_scaled_error(turn1, want_turn), 1e-4);
    EXPECT_LT(max_scaled_error(speech1, want_speech), 1e-4);

    std::vector<sava_test::TurnPtr> group;
    std::vector<velora_turn_session *> sessions;
    for (int i = 0; i < 3; ++i) {
        group.push_back(sava_test::new_turn(m));
        sessions.push_back(group.back().get());
    }
    std::vector<float> batch_turn;
    for (size_t f = 0; f < n; ++f) {
        // All three sessions hear the same frame, so any of them can be held against torch's
        // values; the last one, t[2], is taken.
        const float *p = c.pcm.data() + f * frame;
        const float *frames[] = {p, p, p};
        float t[3];
        ASSERT_EQ(velora::sava::turn_step_batch(sessions.data(), 3, 1, frames, t, nullptr), VELORA_OK);
        batch_turn.push_back(t[2]);
    }
    EXPECT_LT(max_scaled_error(batch_turn, want_turn), 1e-4);
}

// With dumps on, the traced logits and the layers' intermediate outputs (the scan output after the
// causal convolution, the sliding-window attention sub-block) match torch's (tolerance 1e-3).
TEST(SavaReference, TracedLogitsAndLayerOutputsMatchTorch) {
    velora_test::TempDir dir;
    velora_test::ScopedEnv env("VELORA_DUMP_DIR", dir.path().c_str());
    velora::debug::init();
    if (!velora::debug::enabled()) GTEST_SKIP() << "dumps were set up earlier in this process";
    Case c;
    ASSERT_EQ(c.status, VELORA_OK);
    sava_test::TurnPtr s = sava_test::new_turn(*c.model);
    std::vector<float> turn(static_cast<size_t>(c.frames));
    ASSERT_EQ(velora::sava::turn_step(s.get(), c.pcm.data(), c.frames, turn.data(), nullptr), VELORA_OK);
    // A reference into the live session. It has to be read before any turn_reset, which empties
    // the trace.
    const velora::sava::DumpTrace &tr = s->stream.trace;
    ASSERT_EQ(tr.frames, c.frames);
    // Layer 0 is the scan layer and layer 1 the attention layer of this model. The logits are
    // compared raw, without the sigmoid, and turn_logits with all of its horizons.
    EXPECT_LT(max_scaled_error(tr.layer_ssm_y[0], c.golden.f32("ssm_scan")), 1e-3);
    EXPECT_LT(max_scaled_error(tr.layer_mix[1], c.golden.f32("attn_out")), 1e-3);
    EXPECT_LT(max_scaled_error(tr.speech_logits, c.golden.f32("speech_logit")), 1e-3);
    EXPECT_LT(max_scaled_error(tr.speech_la_logits, c.golden.f32("speech_la_logit")), 1e-3);
    EXPECT_LT(max_scaled_error(tr.turn_logits, c.golden.f32("turn_logits")), 1e-3);
}

} // namespace
