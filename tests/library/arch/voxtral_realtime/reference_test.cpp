// voxtral_realtime against transformers: a seeded tiny VoxtralRealtimeForConditionalGeneration,
// converted by tools/convert, gives the same log-mel features, projector output, teacher-forced
// logits at the offline delay and greedy tokens (plain and speculative). The golden files are
// written by tools/reference/voxtral_realtime/make_case.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "arch/voxtral_realtime/decode.h"
#include "arch/voxtral_realtime/graphs.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/reference_case.h"

namespace {

using namespace voxtral_realtime_test;
namespace vr = velora::voxtral_realtime;
using velora_test::GoldenFile;

// Observed 2e-6 on the log-mel values (range about -1 .. 1.5).
constexpr double kMelTol = 1e-4;
// Observed below 1e-5 relative on the projector rows.
constexpr double kEmbedTol = 1e-3;
// Flash attention rounds through F16 on the CPU: observed 6e-4 relative on the logits.
constexpr double kLogitTol = 5e-3;

double max_abs(const std::vector<float> &a, const std::vector<float> &b) { return velora_test::max_abs_diff(a, b); }

// The largest magnitude in v, used to turn an absolute error into a relative one: for {-4, 2} it
// is 4, so a difference of 0.002 counts as 0.0005. Empty or all-zero data gives 1, which keeps the
// division defined.
double scale_of(const std::vector<float> &v) {
    double m = 0.0;
    for (float x : v)
        m = std::max(m, static_cast<double>(std::fabs(x)));
    return m > 0 ? m : 1.0;
}

// Every test gets its own model and session. The session is built on the model, so s is declared
// after m: members are destroyed in reverse order and the session goes first.
struct Reference : testing::Test {
    GoldenFile golden{velora_test::reference_file("voxtral_realtime", "golden.gguf")};
    ModelPtr m;
    SessionPtr s;

    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use golden, m
        // and s without checking them again.
        ASSERT_TRUE(golden.ok());
        ASSERT_EQ(velora_test::load_through_hooks(velora_test::reference_file("voxtral_realtime", "model.gguf"), m,
                                                  false, nullptr, vr::load_header, vr::load_weights),
                  VELORA_OK);
        s = session(*m);
        ASSERT_NE(s, nullptr);
    }

    // The recording as the offline run pads it.
    std::vector<float> padded() const {
        const std::vector<float> pcm = golden.f32("golden.pcm");
        const int64_t spt = m->hparams.samples_per_token(), delay = golden.u32("case.delay");
        // The recording is rounded up to whole tokens, then come 32 tokens in front and delay + 11
        // behind. With 1280 samples per token and a delay of 30, 16000 samples give 13 + 32 + 30 +
        // 11 = 86 tokens.
        const int64_t tokens = (static_cast<int64_t>(pcm.size()) + spt - 1) / spt + 32 + delay + 11;
        std::vector<float> buf(static_cast<size_t>(spt * tokens), 0.0f);
        // The buffer starts as zeros, so copying the samples to token 32 leaves silence on both
        // sides. They fit because tokens includes the rounded-up recording as well as those 32.
        std::memcpy(buf.data() + 32 * spt, pcm.data(), pcm.size() * sizeof(float));
        return buf;
    }

    // The golden features, mel-major, and their frame count.
    std::vector<float> golden_mel(int32_t &frames) const {
        return velora_test::bin_major(golden.f32("golden.mel"), m->hparams.enc_num_mel_bins, frames);
    }
};

TEST_F(Reference, FeaturesMatch) {
    const std::vector<float> buf = padded();
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0, want_frames = 0;
    ASSERT_EQ(m->mel->compute(buf.data(), buf.size(), mel, n_mels, frames, 1), 0);
    const std::vector<float> want = golden_mel(want_frames);
    // The counts must agree before values are compared, as both arrays are laid out by mel bin and
    // another frame count would shift every bin after the first.
    ASSERT_EQ(frames, want_frames);
    EXPECT_LT(max_abs(mel, want), kMelTol);
}

TEST_F(Reference, EncoderOutputMatches) {
    int32_t frames = 0, n = 0;
    const std::vector<float> mel = golden_mel(frames);
    std::vector<float> embeds;
    // The encoder is fed the golden features instead of computed ones, so a front-end error shows
    // up in FeaturesMatch alone.
    ASSERT_EQ(vr::encode_mel(vs(s), *m, mel, frames, embeds, n), VELORA_OK);
    const std::vector<float> want = golden.f32("golden.embeds");
    ASSERT_EQ(static_cast<size_t>(n) * m->hparams.dec.hidden, want.size());
    EXPECT_LT(max_abs(embeds, want) / scale_of(want), kEmbedTol);
}

TEST_F(Reference, TeacherForcedLogitsMatch) {
    vr::Session &ss = vs(s);
    const std::vector<int32_t> ids = golden.i32("golden.ids");
    const std::vector<float> rows = golden.f32("golden.embeds"), want = golden.f32("golden.logits");
    const int32_t N = static_cast<int32_t>(ids.size());
    // The scales depend on the delay and must be ready before the graph is built, which takes them
    // from ss.scales.
    ASSERT_EQ(vr::compute_ada_scales(ss, *m, static_cast<int32_t>(golden.u32("case.delay"))), VELORA_OK);
    ASSERT_EQ(vr::fresh_ctx(ss, 64, nullptr), VELORA_OK);
    // The prompt only borrows the id and row arrays. Both vectors must outlive run_graph, whose
    // callback uploads from them. Each of the N positions has a token id and an audio row, so
    // golden.embeds must hold at least N rows.
    velora::llm::SplicedPrompt sp;
    sp.ids = ids.data();
    sp.n_tokens = N;
    sp.rows = rows.data();
    sp.n_rows = N;
    sp.sum_rows = true;
    velora::llm::PrefillChunkGraph g = vr::build_prefill_graph(ss.graph_ctx, m->weights, m->hparams, ss.kv,
                                                               ss.scales.scale_all, sp, ss.dec_flash, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_EQ(vr::run_graph(
                  ss, *m, g.graph, [&] { velora::llm::upload_prefill_chunk(g, sp); }, "alloc", "compute"),
              VELORA_OK);
    std::vector<float> logits;
    velora::graph_exec::read_f32(g.logits, 0, ggml_nelements(g.logits), logits);
    EXPECT_LT(max_abs(logits, want) / scale_of(want), kLogitTol);
}

TEST_F(Reference, GreedyTokensMatchPlainAndSpeculative) {
    const std::vector<int32_t> want = golden.i32("golden.greedy");
    for (int drafts : {0, 1, 4}) {
        SCOPED_TRACE(drafts);
        vr::Session &ss = vs(s);
        int32_t frames = 0, n = 0;
        const std::vector<float> mel = golden_mel(frames);
        // Decoding finds its audio rows and scales in the session, not in its arguments, so both
        // are produced again for each draft count instead of relying on what the previous round
        // left.
        ASSERT_EQ(vr::encode_mel(ss, *m, mel, frames, ss.audio_embd, n), VELORA_OK);
        ASSERT_EQ(vr::compute_ada_scales(ss, *m, static_cast<int32_t>(golden.u32("case.delay"))), VELORA_OK);
        std::vector<int32_t> got;
        const vr::DecodeConfig cfg{n, vr::prompt_length(vr::k_offline_delay), vr::k_offline_delay, drafts};
        ASSERT_EQ(vr::decode_offline(ss, *m, cfg, got), VELORA_OK);
        EXPECT_EQ(got, want);
    }
    // The whole run from the recording.
    const std::vector<float> pcm = golden.f32("golden.pcm");
    // With no draft count given, run uses the default of one draft, so this also covers
    // speculation, now starting from samples rather than golden features.
    ASSERT_EQ(run(s, pcm), VELORA_OK);
    EXPECT_EQ(s->result.raw_text, m->vocab.decode(want));
}

} // namespace
