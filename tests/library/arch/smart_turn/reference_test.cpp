// The reference check: a seeded tiny Smart Turn made in PyTorch (tools/reference/smart_turn/
// make_case.py: transformers' WhisperEncoder and the head in torch), exported to ONNX and converted
// by tools/convert, gives the same normalised window, log-mel, encoder output, pooling and turn
// probability. The converter is run again on the committed export when the machine's python3 has
// NumPy and ONNX.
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

// Scaled by 1 + |value|.
constexpr double k_window_tol = 1e-6;
// With the scaling, a log-mel value of 3 may be off by up to 4e-4, while values near zero are held
// to about 1e-4.
constexpr double k_mel_tol = 1e-4;
// Used for each encoder and head stage, including the probability when it is computed from the
// reference log-mel.
constexpr double k_stage_tol = 2e-4;
// Used with EXPECT_NEAR, so this is a plain absolute bound on the probability, without the
// scaling.
constexpr double k_prob_tol = 1e-5;

// Binds the shared golden-file fixture to the smart_turn case. The override supplies the loading
// step, and the tests then work on model_ and golden_.
class SmartTurnReference : public velora_test::GoldenModelTest<smart_turn_test::ModelPtr> {
  protected:
    SmartTurnReference() : GoldenModelTest("smart_turn") {}
    velora_status load_model(const std::string &path, smart_turn_test::ModelPtr &out) override {
        return smart_turn_test::load(path, out);
    }
};

// Runs the whole path from samples to probability. The session keeps its window and mel frames
// after scoring, so a mismatch can be placed: a wrong window points at padding or normalisation, a
// right window with wrong frames at the mel front end.
TEST_F(SmartTurnReference, TheClipScoresAsInTorch) {
    const std::vector<float> audio = golden_.f32("audio");
    // Guards the committed clip itself, so that a changed golden file fails here and not as an
    // unexplained numeric difference.
    ASSERT_EQ(audio.size(), 9600u);
    auto s = smart_turn_test::new_session(*model_);
    float p = -1.0f;
    ASSERT_EQ(smart_turn_test::score(*s, audio, p), VELORA_OK);
    EXPECT_LT(max_scaled_error(s->window, golden_.f32("fe.window")), k_window_tol);
    EXPECT_LT(max_scaled_error(s->mel_frames, golden_.f32("enc.mel.in")), k_mel_tol);
    EXPECT_NEAR(p, golden_.f32("head.prob")[0], k_prob_tol);
}

// Starts from the reference's own log-mel, so front-end error cannot reach these numbers and a
// failure belongs to the encoder or the head. The names run in computing order, which makes the
// first one to fail the place to look.
TEST_F(SmartTurnReference, EveryStageMatchesTorchOnTheSameLogMel) {
    const auto got = smart_turn_test::compute_stages(*model_, golden_.f32("enc.mel.in"));
    // An empty result means the stages could not be computed, and at() below would then throw on
    // the first name.
    ASSERT_FALSE(got.empty());
    for (const char *name : {"enc.final", "head.pool_weights", "head.pooled", "head.logit", "head.prob"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(golden_.has(name));
        EXPECT_LT(max_scaled_error(got.at(name), golden_.f32(name)), k_stage_tol);
    }
}

// The converter tests skip instead of failing when this is false, so a machine without the Python
// modules still passes the suite.
bool converter_runs() { return velora_test::python_imports("numpy, onnx"); }

// The shared helper takes the error path before the extra arguments, the reverse of this wrapper.
// All of them are strings, so swapping two would still compile.
std::string convert_command(const std::string &source, const std::string &out, const std::string &extra,
                            const std::string &err) {
    return velora_test::convert_command("smart_turn", source, out, err, extra);
}

// Compares the files byte for byte, so the converter's output must be deterministic. Any change to
// its keys, tensor order or padding needs the committed model to be regenerated.
TEST(SmartTurnConverter, ConvertsTheCommittedExportToTheCommittedModel) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy and ONNX";
    velora_test::TempDir dir;
    const std::string out = dir.file("model.gguf");
    ASSERT_EQ(
        std::system(convert_command(reference_file("smart_turn", "model.onnx"), out, "", dir.file("err.txt")).c_str()),
        0)
        << read_file(dir.file("err.txt"));
    EXPECT_EQ(read_file(out), read_file(reference_file("smart_turn", "model.gguf")));
}

// F16 and Q8_0 storage load and score near the reference. With q8_0 the matrices whose rows split into
// 32-value blocks are Q8_0 and the pooling head's rows of 16 values F16.
TEST(SmartTurnConverter, F16AndQ8StorageLoadAndScoreNearTheReference) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy and ONNX";
    GoldenFile golden(reference_file("smart_turn", "golden.gguf"));
    ASSERT_TRUE(golden.ok());
    struct Case {
        const char *args;
        // The storage types expected for three sampled weights. Under q8_0 only the first
        // classifier matrix becomes Q8_0, while the pooling score and the first convolution stay
        // F16.
        ggml_type cls0, pool2, conv0;
    } const cases[] = {
        {"--type f16 --variant smart-turn-test", GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16},
        {"--type q8_0 --variant smart-turn-test", GGML_TYPE_Q8_0, GGML_TYPE_F16, GGML_TYPE_F16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        velora_test::TempDir dir;
        const std::string out = dir.file("model.gguf");
        ASSERT_EQ(
            std::system(
                convert_command(reference_file("smart_turn", "model.onnx"), out, c.args, dir.file("err.txt")).c_str()),
            0)
            << read_file(dir.file("err.txt"));
        smart_turn_test::ModelPtr m;
        ASSERT_EQ(smart_turn_test::load(out, m), VELORA_OK);
        // The variant given on the command line must end up in the loaded model, which shows that
        // the extra arguments reached the converter.
        EXPECT_EQ(m->variant, "smart-turn-test");
        EXPECT_EQ(m->head.cls0_w->type, c.cls0);
        EXPECT_EQ(m->head.pool2_w->type, c.pool2);
        EXPECT_EQ(m->weights.conv0_w->type, c.conv0);
        auto s = smart_turn_test::new_session(*m);
        float p = -1.0f;
        ASSERT_EQ(smart_turn_test::score(*s, golden.f32("audio"), p), VELORA_OK);
        // Far wider than the tolerance for the committed model, because rounding the weights to
        // F16 or Q8_0 moves the probability itself.
        EXPECT_NEAR(p, golden.f32("head.prob")[0], 2e-3);
    }
}

// A refusal needs both a non-zero exit code and a readable reason. One source exists but has the
// wrong format, the other does not exist, so both ways of failing are covered.
TEST(SmartTurnConverter, AWrongSourceIsRefusedWithAMessage) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy and ONNX";
    velora_test::TempDir dir;
    struct Case {
        std::string source;
        const char *message;
    } const cases[] = {
        {reference_file("smart_turn", "golden.gguf"), "not an ONNX model"},
        {dir.file("absent.onnx"), "no such file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        const std::string err = dir.file("err.txt");
        const int rc = std::system(convert_command(c.source, dir.file("out.gguf"), "", err).c_str());
        EXPECT_NE(rc, 0);
        EXPECT_NE(read_file(err).find(c.message), std::string::npos) << read_file(err);
    }
}

} // namespace
