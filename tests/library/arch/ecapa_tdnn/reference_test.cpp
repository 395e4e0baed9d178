// The reference check: a seeded tiny ECAPA-TDNN made in PyTorch (tools/reference/ecapa_tdnn/
// make_case.py, on torch's Conv1d with dilation and reflect padding, BatchNorm1d in eval mode and
// softmax), saved in its maker's checkpoint layout and converted by tools/convert, gives the same
// log-mel, the same intermediates of every stage and the same scores. The converter itself is run
// again on the committed checkpoint when the machine's python3 has NumPy.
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

// Scaled by 1 + |value|: the log-mel in dB, the network's stages and the raw scores.
constexpr double k_feature_tol = 2e-4;
constexpr double k_stage_tol = 1e-4;
constexpr double k_score_tol = 1e-4;

class EcapaReference : public velora_test::GoldenModelTest<ecapa_test::ModelPtr> {
  protected:
    EcapaReference() : GoldenModelTest("ecapa_tdnn") {}
    velora_status load_model(const std::string &path, ecapa_test::ModelPtr &out) override {
        return ecapa_test::load(path, out);
    }
};

TEST_F(EcapaReference, LogMelMatchesTorchStft) {
    const std::vector<float> audio = golden_.f32("audio");
    const std::vector<float> want = golden_.f32("fe.mel"); // frame-major
    std::vector<float> band_major;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(model_->mel->compute(audio.data(), audio.size(), band_major, mels, frames, 1, 0), 0);
    ASSERT_EQ(static_cast<size_t>(mels) * static_cast<size_t>(frames), want.size());
    EXPECT_EQ(frames, 51);
    const std::vector<float> got = velora_test::frame_major(band_major, mels, frames);
    EXPECT_LT(max_scaled_error(got, want), k_feature_tol);
}

TEST_F(EcapaReference, EveryStageMatchesTorchOnTheSameLogMel) {
    const std::vector<float> mel = golden_.f32("fe.mel");
    const int32_t frames = static_cast<int32_t>(golden_.shape("fe.mel")[1]);
    const auto got = ecapa_test::compute_graph(*model_, mel, frames);
    ASSERT_FALSE(got.empty());
    for (const std::string &name : ecapa_test::graph_output_names()) {
        if (got.count(name) == 0) continue; // the attention logits are built only while dumping
        SCOPED_TRACE(name);
        ASSERT_TRUE(golden_.has(name));
        EXPECT_LT(max_scaled_error(got.at(name), golden_.f32(name)), k_stage_tol);
    }
}

TEST_F(EcapaReference, ScoresOfTheClipMatchTorch) {
    const std::vector<float> audio = golden_.f32("audio");
    ecapa_test::SessionPtr s = ecapa_test::new_session(*model_);
    std::vector<float> scores;
    ASSERT_EQ(velora::ecapa_tdnn::k_langid_ops.run(s.get(), audio.data(), static_cast<int>(audio.size()), scores),
              VELORA_OK);
    EXPECT_LT(max_scaled_error(scores, golden_.f32("cls.logits_raw")), k_score_tol);
    EXPECT_EQ(model_->labels.codes, (std::vector<std::string>{"en", "de", "fr", "sw", "ja"}));
    EXPECT_EQ(model_->labels.names[3], "Swahili");
}

bool converter_runs() { return velora_test::python_imports("numpy"); }

std::string convert_command(const std::string &source, const std::string &out, const std::string &err,
                            const std::string &extra = "") {
    return velora_test::convert_command("ecapa_tdnn", source, out, err, extra);
}

TEST(EcapaConverter, ConvertsTheCommittedCheckpointToTheCommittedModel) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string out = dir.file("model.gguf");
    const std::string cmd = convert_command(reference_file("ecapa_tdnn", "checkpoint"), out, dir.file("err.txt"));
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(dir.file("err.txt"));
    EXPECT_EQ(read_file(out), read_file(reference_file("ecapa_tdnn", "model.gguf")));
}

// F16 and Q8_0 storage (Q8_0 matrices widened to F16 at load) stay near the reference scores.
TEST(EcapaConverter, NarrowStorageLoadsAndScoresNearTheReference) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    GoldenFile golden(reference_file("ecapa_tdnn", "golden.gguf"));
    ASSERT_TRUE(golden.ok());
    const std::vector<float> audio = golden.f32("audio");
    struct Case {
        const char *type;
        double tolerance;
    } const cases[] = {{"f16", 2e-3}, {"q8_0", 2e-2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        velora_test::TempDir dir;
        const std::string out = dir.file("model.gguf");
        const std::string cmd = convert_command(reference_file("ecapa_tdnn", "checkpoint"), out, dir.file("err.txt"),
                                                std::string("--type ") + c.type);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(dir.file("err.txt"));
        ecapa_test::ModelPtr m;
        ASSERT_EQ(ecapa_test::load(out, m), VELORA_OK);
        EXPECT_EQ(m->weights.blocks[0].tdnn1.weight->type, GGML_TYPE_F16);
        ecapa_test::SessionPtr s = ecapa_test::new_session(*m);
        std::vector<float> scores;
        ASSERT_EQ(velora::ecapa_tdnn::k_langid_ops.run(s.get(), audio.data(), static_cast<int>(audio.size()), scores),
                  VELORA_OK);
        EXPECT_LT(max_scaled_error(scores, golden.f32("cls.logits_raw")), c.tolerance);
    }
}

TEST(EcapaConverter, RefusesAWrongSourceWithAMessage) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string src = dir.file("src");
    ASSERT_EQ(std::system(("mkdir -p '" + src + "'").c_str()), 0);
    const std::string cmd = convert_command(src, dir.file("out.gguf"), dir.file("err.txt"));
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_NE(
        read_file(dir.file("err.txt")).find("is not an ECAPA-TDNN checkpoint directory (no embedding_model.ckpt)"),
        std::string::npos);
    std::ifstream probe(dir.file("out.gguf"));
    EXPECT_FALSE(probe.good());
}

// A checkpoint whose pickle names a function to call is refused before anything runs: the reader
// knows only the names a state dict uses.
TEST(EcapaConverter, ACheckpointThatWouldRunCodeIsRefused) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string src = dir.file("src"), marker = dir.file("ran");
    ASSERT_EQ(std::system(("cp -r '" + reference_file("ecapa_tdnn", "checkpoint") + "' '" + src + "'").c_str()), 0);
    // data.pkl of embedding_model.ckpt replaced by os.system("touch <marker>").
    const std::string make = dir.file("make.py");
    {
        std::ofstream py(make);
        py << "import pickle, os, sys, zipfile\n"
              "class Evil:\n"
              "    def __reduce__(self):\n"
              "        return (os.system, ('touch ' + sys.argv[2],))\n"
              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
              "    z.writestr('archive/data.pkl', pickle.dumps(Evil(), protocol=2))\n";
    }
    ASSERT_EQ(
        std::system(("/usr/bin/python3 '" + make + "' '" + src + "/embedding_model.ckpt' '" + marker + "'").c_str()),
        0);
    const std::string cmd = convert_command(src, dir.file("out.gguf"), dir.file("err.txt"));
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_NE(read_file(dir.file("err.txt")).find("unexpected object posix.system in the checkpoint"),
              std::string::npos)
        << read_file(dir.file("err.txt"));
    std::ifstream ran(marker);
    EXPECT_FALSE(ran.good());
}

} // namespace
