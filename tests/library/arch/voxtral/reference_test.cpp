// voxtral against transformers: a seeded tiny VoxtralForConditionalGeneration, converted by
// tools/convert, gives the same log-mel features, encoder output, projector output, teacher-forced
// logits and greedy tokens. The golden files are written by tools/reference/voxtral/make_case.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/voxtral/graphs.h"
#include "arch/voxtral/run_parts.h"
#include "common/llm/greedy.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/reference_case.h"

namespace {

using namespace voxtral_test;
namespace vx = velora::voxtral;
namespace ge = velora::graph_exec;
using velora_test::GoldenFile;

constexpr double kMelTol = 1e-4;   // absolute, on log-mel values of about -1 .. 1.5
constexpr double kEncTol = 1e-3;   // relative to the largest value
constexpr double kLogitTol = 5e-3; // relative; flash attention rounds through F16 on the CPU

double max_rel(const std::vector<float> &a, const std::vector<float> &b) {
    return velora_test::max_error_to_peak(a, b);
}

// Every test gets its own model and session, so no cache or result carries over from one
// comparison to the next.
struct Reference : testing::Test {
    GoldenFile golden{velora_test::reference_file("voxtral", "golden.gguf")};
    ModelPtr m;
    SessionPtr s;

    void SetUp() override {
        ASSERT_TRUE(golden.ok());
        ASSERT_EQ(load(velora_test::reference_file("voxtral", "model.gguf"), m), VELORA_OK);
        s = session(*m);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(ge::ensure_scheduler(vs(s), m->plan, "voxtral"));
    }

    // The golden log-mel, bin-major as the run holds it, and its frame count.
    std::vector<float> golden_mel(int32_t &frames) const {
        return velora_test::bin_major(golden.f32("golden.mel"), m->hparams.enc.num_mel_bins, frames);
    }
};

TEST_F(Reference, FeaturesMatch) {
    const std::vector<float> pcm = golden.f32("golden.pcm");
    const vx::WindowGeometry geo = vx::window_geometry(m->hparams);
    // The recording is padded with silence to whole windows, because the golden features cover
    // whole windows too and the frame counts must agree.
    std::vector<float> buf(
        static_cast<size_t>(vx::window_count(static_cast<int64_t>(pcm.size()), geo.samples) * geo.samples), 0.0f);
    std::copy(pcm.begin(), pcm.end(), buf.begin());
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0, want_frames = 0;
    ASSERT_EQ(m->mel->compute(buf.data(), buf.size(), mel, n_mels, frames, 1), 0);
    const std::vector<float> want = golden_mel(want_frames);
    ASSERT_EQ(frames, want_frames);
    double worst = 0;
    for (size_t i = 0; i < mel.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(mel[i] - want[i])));
    EXPECT_LT(worst, kMelTol);
}

// encode_window fills the projector rows but does not return the encoder's own output, so each
// window is computed a second time through a graph whose enc_out can be read. Both results are
// gathered over all windows before they are compared.
TEST_F(Reference, EncoderAndProjectorMatch) {
    int32_t frames = 0;
    const std::vector<float> mel = golden_mel(frames);
    const vx::WindowGeometry geo = vx::window_geometry(m->hparams);
    const int32_t windows = frames / geo.frames;
    ASSERT_EQ(windows, 2);
    std::vector<float> embeds(static_cast<size_t>(m->hparams.dec_hidden) * windows * geo.tokens), enc;
    for (int32_t j = 0; j < windows; ++j) {
        ASSERT_EQ(vx::encode_window(vs(s), *m, mel, frames, j, embeds), VELORA_OK);
        // The encoder's own output of the same window.
        vx::VoxtralSession &ss = vs(s);
        ASSERT_TRUE(ge::new_compute_ctx(ss, 32u << 20));
        vx::VoxtralEncoderGraph g = vx::build_encoder_graph(ss.graph_ctx, m->weights, m->hparams, geo.frames, true);
        ASSERT_NE(g.graph, nullptr);
        // This must come before the allocation. enc_out is an intermediate result, and without the
        // mark the allocator may reuse its memory for later nodes before it is read.
        ggml_set_output(g.enc_out);
        ASSERT_TRUE(ge::alloc_graph(ss, g.graph, "voxtral", 0));
        std::vector<float> in(static_cast<size_t>(geo.frames) * 16);
        // Turns the bin-major mel into the frame-major input of one window. With 160 frames in all
        // and 80 per window, bin 3 of frame 2 in window 1 moves from 3 x 160 + 80 + 2 = 562 to 2 x
        // 16 + 3 = 35.
        for (int32_t f = 0; f < geo.frames; ++f)
            for (int32_t b = 0; b < 16; ++b)
                in[static_cast<size_t>(f) * 16 + b] = mel[static_cast<size_t>(b) * frames + j * geo.frames + f];
        ge::set_input_f32(g.input, in);
        ASSERT_EQ(ge::compute_graph(ss, g.graph), GGML_STATUS_SUCCESS);
        std::vector<float> part;
        ge::read_f32(g.enc_out, 0, ggml_nelements(g.enc_out), part);
        enc.insert(enc.end(), part.begin(), part.end());
    }
    EXPECT_LT(max_rel(enc, golden.f32("golden.enc")), kEncTol);
    EXPECT_LT(max_rel(embeds, golden.f32("golden.embeds")), kEncTol);
}

// The input ids are fixed, so a deviation at one position can't change what later positions are
// fed, and the logits of all positions can be compared.
TEST_F(Reference, TeacherForcedLogitsMatch) {
    velora::llm::PrefillOutcome pre;
    ASSERT_EQ(golden_prefill(*m, vs(s), golden, pre), VELORA_OK);
    EXPECT_LT(max_rel(pre.logits, golden.f32("golden.logits")), kLogitTol);
}

TEST_F(Reference, GreedyTokensMatch) {
    const std::vector<int32_t> want = golden.i32("golden.greedy");
    std::vector<int32_t> got;
    ASSERT_EQ(golden_greedy(*m, vs(s), golden, got), VELORA_OK);
    // Decoding may go on past the stored tokens, so only the leading part is compared, and this
    // check keeps that slice within bounds.
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
    // The whole run from the recording: its prompt, and the same first tokens.
    const std::vector<float> pcm = golden.f32("golden.pcm");
    // Only the first tokens matter here, so a run that hits the length limit or is stopped for
    // repetition is accepted along with a clean end.
    const velora_status st = run(s, pcm);
    EXPECT_TRUE(st == VELORA_OK || st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION) << st;
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the decoded golden tokens.
    EXPECT_EQ(s->result.raw_text.rfind(m->vocab.decode(want), 0), 0u);
}

} // namespace
