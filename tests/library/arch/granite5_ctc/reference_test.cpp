// granite_speech5_ctc against transformers: seeded tiny GraniteSpeechCTCEncoders, converted by
// tools/convert, give the same stacked features (torchaudio's log-mel and deltas), encoder output,
// CTC logits and greedy tokens. "plain" is the class as it is (no subsampling, self-conditioning after
// block 1); "subsampled" halves the frame rate at block 1 and self-conditions after block 2, its golden
// values computed from the class's modules with the halving in torch operators. The golden files are
// written by tools/reference/granite_speech5_ctc/make_case.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/granite5_ctc/encode.h"
#include "arch/granite5_ctc/encoder_input.h"
#include "arch/granite5_ctc/run.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/reference_case.h"

namespace {

namespace g5 = velora::granite5_ctc;
using velora_test::GoldenFile;

// Observed below 1e-5 relative on the features, the encoder rows and the logits.
constexpr double kFeatureTol = 1e-4;
constexpr double kTol = 1e-4;

double rel_err(const std::vector<float> &a, const std::vector<float> &b) {
    return velora_test::max_error_to_peak(a, b);
}

struct Reference : testing::TestWithParam<const char *> {
    GoldenFile golden{velora_test::reference_file("granite_speech5_ctc", "golden.gguf")};
    granite5_ctc_test::ModelPtr m;
    granite5_ctc_test::SessionPtr s;

    void SetUp() override {
        ASSERT_TRUE(golden.ok());
        const std::string file = std::string(GetParam()) + ".gguf";
        ASSERT_EQ(granite5_ctc_test::load_file(velora_test::reference_file("granite_speech5_ctc", file), m), VELORA_OK);
        s = granite5_ctc_test::session_of(*m, 2);
        ASSERT_NE(s, nullptr);
    }
    std::string key(const char *what) const { return std::string(GetParam()) + "." + what; }
};

TEST_P(Reference, FeaturesFromThePcm) {
    const std::vector<float> pcm = golden.f32("golden.pcm");
    std::vector<float> rows;
    int32_t t_enc = 0;
    ASSERT_EQ(
        g5::compute_encoder_input(*m->mel, m->hparams, pcm.data(), static_cast<int64_t>(pcm.size()), 2, rows, t_enc),
        VELORA_OK);
    EXPECT_EQ(t_enc, 50);
    EXPECT_LT(rel_err(rows, golden.f32("golden.features")), kFeatureTol);
}

TEST_P(Reference, EncoderOutputLogitsAndGreedyTokens) {
    s->input = golden.f32("golden.features");
    g5::EncoderBuild b;
    ASSERT_EQ(g5::run_encoder(*s, *m, 50, {}, b), VELORA_OK);
    std::vector<float> enc, logits;
    velora::graph_exec::read_f32(b.enc_out, 0, ggml_nelements(b.enc_out), enc);
    velora::graph_exec::read_f32(b.logits, 0, ggml_nelements(b.logits), logits);
    EXPECT_LT(rel_err(enc, golden.f32(key("enc_out").c_str())), kTol);
    EXPECT_LT(rel_err(logits, golden.f32(key("logits").c_str())), kTol);
    std::vector<g5::CtcToken> tokens;
    g5::ctc_greedy_collapse(logits.data(), b.T_out, m->hparams.output_dim, m->hparams.blank_id, tokens);
    std::vector<int32_t> ids;
    for (const g5::CtcToken &t : tokens)
        ids.push_back(t.id);
    EXPECT_EQ(ids, golden.i32(key("greedy").c_str()));
}

TEST_P(Reference, RunFromThePcmGivesTheGreedyTokens) {
    const std::vector<float> pcm = golden.f32("golden.pcm");
    ASSERT_EQ(g5::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), VELORA_OK);
    std::vector<int32_t> ids;
    for (const auto &t : s->result.tokens)
        ids.push_back(t.id);
    EXPECT_EQ(ids, golden.i32(key("greedy").c_str()));
}

INSTANTIATE_TEST_SUITE_P(Granite5Ctc, Reference, testing::Values("plain", "subsampled"));

} // namespace
