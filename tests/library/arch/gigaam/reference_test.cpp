// The reference check: seeded tiny recognisers built from torch's own operators in double precision
// (tools/reference/gigaam/network.py and make_case.py: torch.stft, Conv1d/Conv2d, the softmax
// attention, nn.LSTM's gate order), saved as state-dict checkpoints and converted by tools/convert,
// give the same log-mel, encoder outputs and greedy tokens: a conformer with an RNN-T head, one with a
// CTC head, and a zapformer (fitted swish, padded full-rate stage, half-rate stage with a convolution
// module, FiLM and language fusion for language slot 2). The converter is run again on the committed
// checkpoints when the machine's python3 has NumPy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam_run.h"
#include "arch/gigaam/gigaam_session.h"
#include "harness.h"
#include "support/converter_run.h"
#include "support/reference_case.h"
#include "support/temp_dir.h"

namespace {

using velora_test::GoldenFile;
using velora_test::max_scaled_error;
using velora_test::read_file;
using velora_test::reference_file;

// Scaled by 1 + |value|: float32 against the double-precision reference. The log-mel of the clip's
// quiet stretch carries the FFT's rounding relative to weak bins; the encoder over the reference's
// own features shows the graph's error alone.
constexpr double k_feature_tol = 3e-4;
constexpr double k_run_encoder_tol = 3e-4;
constexpr double k_graph_tol = 5e-5;

struct Case {
    const char *name;
    const char *language;
};
const Case k_cases[] = {{"conformer_rnnt", nullptr}, {"conformer_ctc", nullptr}, {"zapformer", "en"}};

std::string file_of(const Case &c, const char *name) {
    return reference_file("gigaam", std::string(c.name) + "/" + name);
}

TEST(GigaamReference, FeaturesEncoderAndTokensMatchTorch) {
    for (const Case &c : k_cases) {
        SCOPED_TRACE(c.name);
        GoldenFile g(file_of(c, "golden.gguf"));
        ASSERT_TRUE(g.ok());
        velora_model *model = nullptr;
        ASSERT_EQ(velora_model_load_file(file_of(c, "model.gguf").c_str(), nullptr, &model), VELORA_OK);
        velora_session_params sp;
        velora_session_params_init(&sp);
        sp.n_threads = 2;
        velora_session *session = nullptr;
        ASSERT_EQ(velora_session_init(model, &sp, &session), VELORA_OK);
        const std::vector<float> pcm = g.f32("pcm");
        velora_run_params rp;
        velora_run_params_init(&rp);
        rp.language = c.language;
        ASSERT_EQ(velora_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp), VELORA_OK);
        const auto &s = *static_cast<const velora::gigaam::GigaamSession *>(session);
        EXPECT_LT(max_scaled_error(s.mel, g.f32("features")), k_feature_tol);
        EXPECT_LT(max_scaled_error(s.enc, g.f32("enc.out")), k_run_encoder_tol);
        std::vector<int32_t> ids, frames;
        for (int i = 0; i < velora_n_tokens(session); ++i) {
            velora_token t;
            velora_token_init(&t);
            ASSERT_EQ(velora_get_token(session, i, &t), VELORA_OK);
            ids.push_back(t.id);
            frames.push_back(static_cast<int32_t>(t.t0_ms / 40));
        }
        std::vector<int32_t> want_ids = g.i32("tokens"), want_frames = g.i32("frames");
        if (want_ids == std::vector<int32_t>{-1}) want_ids.clear(), want_frames.clear();
        EXPECT_FALSE(want_ids.empty());
        EXPECT_EQ(ids, want_ids);
        EXPECT_EQ(frames, want_frames);
        velora_session_free(session);
        velora_model_free(model);
    }
}

TEST(GigaamReference, EncoderGraphOnTheReferenceFeatures) {
    for (const Case &c : k_cases) {
        SCOPED_TRACE(c.name);
        GoldenFile g(file_of(c, "golden.gguf"));
        ASSERT_TRUE(g.ok());
        gigaam_test::ModelPtr m;
        ASSERT_EQ(gigaam_test::load_file(file_of(c, "model.gguf"), m), VELORA_OK);
        velora::gigaam::GigaamSession s;
        s.model = m.get();
        s.n_threads = 1;
        const std::vector<float> mel = g.f32("features");
        const int n_mel = static_cast<int>(g.shape("features")[0]);
        std::vector<float> out;
        int frames = 0, width = 0;
        ASSERT_EQ(velora::gigaam::encode_mel_slice(s, *m, mel.data(), n_mel,
                                                   static_cast<int>(g.u32("case.language_slot")), false, out, frames,
                                                   width),
                  VELORA_OK);
        s.release_scratch();
        EXPECT_EQ(frames, 25);
        EXPECT_LT(max_scaled_error(out, g.f32("enc.out")), k_graph_tol);
    }
}

bool converter_runs() { return velora_test::python_imports("numpy"); }

std::string convert_command(const std::string &source, const std::string &out, const std::string &err) {
    return velora_test::convert_command("gigaam", source, out, err);
}

TEST(GigaamConverter, ConvertsTheCommittedCheckpointsToTheCommittedModels) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    for (const Case &c : k_cases) {
        SCOPED_TRACE(c.name);
        velora_test::TempDir dir;
        const std::string out = dir.file("model.gguf");
        ASSERT_EQ(std::system(convert_command(file_of(c, "checkpoint"), out, dir.file("err.txt")).c_str()), 0)
            << read_file(dir.file("err.txt"));
        EXPECT_EQ(read_file(out), read_file(file_of(c, "model.gguf")));
    }
}

TEST(GigaamConverter, RefusesAWrongSourceWithAMessage) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string src = dir.file("src");
    ASSERT_EQ(std::system(("mkdir -p '" + src + "'").c_str()), 0);
    EXPECT_NE(std::system(convert_command(src, dir.file("out.gguf"), dir.file("err.txt")).c_str()), 0);
    EXPECT_NE(read_file(dir.file("err.txt")).find("is not a gigaam checkpoint directory (no model.pt)"),
              std::string::npos);
    std::ifstream probe(dir.file("out.gguf"));
    EXPECT_FALSE(probe.good());
}

} // namespace
