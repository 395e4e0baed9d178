// The reference check: a seeded tiny SenseVoice made in PyTorch (tools/reference/sensevoice/
// make_case.py: torchaudio's Kaldi filter bank, a depthwise nn.Conv1d FSMN memory, softmax attention,
// nn.LayerNorm and log_softmax), saved in its maker's checkpoint layout and converted by
// tools/convert, gives the same filter bank, the same stacked and normalised frames, the same
// log-probabilities and the same greedy ids. The converter is run again on the committed checkpoint
// when the machine's python3 has NumPy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/converter_run.h"
#include "support/golden_model_test.h"
#include "support/reference_case.h"
#include "support/temp_dir.h"

namespace {

using velora_test::GoldenFile;
using velora_test::max_scaled_error;
using velora_test::read_file;
using velora_test::reference_file;
namespace sv = velora::sensevoice;

// Scaled by 1 + |value|: log energies, normalised frames and log-probabilities.
constexpr double k_fbank_tol = 2e-4;
constexpr double k_frame_tol = 2e-4;
constexpr double k_log_prob_tol = 2e-4;

class SenseVoiceReference : public velora_test::GoldenModelTest<sensevoice_test::ModelPtr> {
  protected:
    SenseVoiceReference() : GoldenModelTest("sensevoice") {}
    velora_status load_model(const std::string &path, sensevoice_test::ModelPtr &out) override {
        return sensevoice_test::load(path, out);
    }
    void opened() override { session_ = sensevoice_test::session(*model_); }
    sensevoice_test::SessionPtr session_;
};

// The shared front end without stacking or CMVN is the plain Kaldi filter bank.
TEST_F(SenseVoiceReference, FilterBankMatchesTorchaudio) {
    const std::vector<float> audio = golden_.f32("audio");
    velora::KaldiFbankParams p = model_->frontend->params();
    p.lfr_m = p.lfr_n = 1;
    p.out_dim = p.num_mels;
    p.apply_cmvn = false;
    std::vector<float> got;
    EXPECT_EQ(velora::KaldiFbankFrontend(p).compute(audio.data(), audio.size(), got), 98);
    EXPECT_LT(max_scaled_error(got, golden_.f32("frontend.fbank")), k_fbank_tol);
}

TEST_F(SenseVoiceReference, StackedNormalisedFramesMatch) {
    const std::vector<float> audio = golden_.f32("audio");
    std::vector<float> got;
    EXPECT_EQ(model_->frontend->compute(audio.data(), audio.size(), got), 17);
    EXPECT_LT(max_scaled_error(got, golden_.f32("frontend.lfr.cmvn")), k_frame_tol);
}

// The encoder and head on the reference's own frames, then the whole run from the clip.
TEST_F(SenseVoiceReference, LogProbabilitiesAndIdsMatch) {
    session_->features = golden_.f32("frontend.lfr.cmvn");
    const int T = static_cast<int>(session_->features.size() / 112);
    ASSERT_EQ(sv::encode_features(*session_, *model_, T, 1, nullptr, nullptr, "sensevoice run"), VELORA_OK);
    EXPECT_LT(max_scaled_error(session_->log_probs, golden_.f32("ctc.log_probs")), k_log_prob_tol);

    const std::vector<float> audio = golden_.f32("audio");
    ASSERT_EQ(sv::run(session_.get(), audio.data(), static_cast<int>(audio.size()), nullptr), VELORA_OK);
    EXPECT_EQ(session_->ids, golden_.i32("ctc.ids"));
}

bool converter_runs() { return velora_test::python_imports("numpy"); }

std::string convert(const std::string &source, const std::string &out, const std::string &err,
                    const std::string &extra = "") {
    return velora_test::convert_command("sensevoice", source, out, err, extra);
}

TEST(SenseVoiceConverter, ConvertsTheCommittedCheckpointToTheCommittedModel) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string out = dir.file("model.gguf");
    ASSERT_EQ(std::system(convert(reference_file("sensevoice", "checkpoint"), out, dir.file("err.txt")).c_str()), 0)
        << read_file(dir.file("err.txt"));
    EXPECT_EQ(read_file(out), read_file(reference_file("sensevoice", "model.gguf")));
}

// F16 storage loads and gives the reference's ids.
TEST(SenseVoiceConverter, HalfPrecisionStorageGivesTheSameIds) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string out = dir.file("model.gguf");
    ASSERT_EQ(std::system(
                  convert(reference_file("sensevoice", "checkpoint"), out, dir.file("err.txt"), "--type f16").c_str()),
              0)
        << read_file(dir.file("err.txt"));
    sensevoice_test::ModelPtr m;
    ASSERT_EQ(sensevoice_test::load(out, m), VELORA_OK);
    EXPECT_EQ(m->weights.encoder.first.qkv_w->type, GGML_TYPE_F16);
    GoldenFile golden(reference_file("sensevoice", "golden.gguf"));
    const std::vector<float> audio = golden.f32("audio");
    sensevoice_test::SessionPtr s = sensevoice_test::session(*m);
    ASSERT_EQ(sv::run(s.get(), audio.data(), static_cast<int>(audio.size()), nullptr), VELORA_OK);
    EXPECT_LT(max_scaled_error(s->log_probs, golden.f32("ctc.log_probs")), 5e-3);
}

TEST(SenseVoiceConverter, RefusesAWrongSourceWithAMessage) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string src = dir.file("src");
    ASSERT_EQ(std::system(("mkdir -p '" + src + "'").c_str()), 0);
    EXPECT_NE(std::system(convert(src, dir.file("out.gguf"), dir.file("err.txt")).c_str()), 0);
    EXPECT_NE(read_file(dir.file("err.txt")).find("is not a SenseVoice checkpoint directory (no model.pt)"),
              std::string::npos);
    std::ifstream probe(dir.file("out.gguf"));
    EXPECT_FALSE(probe.good());
}

} // namespace
