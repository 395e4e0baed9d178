// The reference check: a seeded tiny Fun-ASR-Nano made in PyTorch (tools/reference/funasr_nano/
// make_case.py: torchaudio's Kaldi filter bank, the SAN-M encoder and adaptor on torch operators, and
// transformers' Qwen3ForCausalLM as the decoder), saved in its maker's layout and converted by
// tools/convert, gives the same stacked frames, encoder and adaptor outputs, teacher-forced logits of
// a prompt with the audio rows spliced in, and greedy continuation. The converter is run again on the
// committed checkpoint when the machine's python3 has NumPy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "arch/funasr_nano/run_parts.h"
#include "common/llm/greedy.h"
#include "graph_exec.h"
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
namespace fn = velora::funasr_nano;
namespace llm = velora::llm;

// Scaled by 1 + |value|.
constexpr double k_frame_tol = 2e-4;
constexpr double k_stage_tol = 2e-4;
constexpr double k_logit_tol = 2e-4;

class FunAsrNanoReference : public velora_test::GoldenModelTest<funasr_test::ModelPtr> {
  protected:
    FunAsrNanoReference() : GoldenModelTest("funasr_nano") {}
    velora_status load_model(const std::string &path, funasr_test::ModelPtr &out) override {
        return funasr_test::load(path, out);
    }
    void opened() override { session_ = funasr_test::session(*model_, 0, 1); } // an F32 cache
    funasr_test::SessionPtr session_;
};

TEST_F(FunAsrNanoReference, StackedFramesMatchTorchaudio) {
    const std::vector<float> audio = golden_.f32("audio");
    std::vector<float> got;
    EXPECT_EQ(model_->frontend->compute(audio.data(), audio.size(), got), 17);
    EXPECT_LT(max_scaled_error(got, golden_.f32("frontend.lfr")), k_frame_tol);
}

TEST_F(FunAsrNanoReference, EncoderAndAdaptorMatch) {
    session_->features = golden_.f32("frontend.lfr");
    int64_t encode_us = 0;
    ASSERT_EQ(fn::encode_and_adapt(*session_, *model_, 17, false, encode_us), VELORA_OK);
    EXPECT_LT(max_scaled_error(session_->encoder_out, golden_.f32("enc.tp_norm.out")), k_stage_tol);
    EXPECT_LT(max_scaled_error(session_->audio_embd, golden_.f32("adaptor.out")), k_stage_tol);
}

// The decoder on the reference's prompt and audio rows: every position's logits, then greedy steps.
TEST_F(FunAsrNanoReference, TeacherForcedLogitsAndGreedyTokensMatchQwen3) {
    funasr_test::TeacherForced tf;
    ASSERT_EQ(funasr_test::teacher_forced(*model_, *session_, golden_, tf), VELORA_OK);
    EXPECT_LT(max_scaled_error(tf.pre.logits, golden_.f32("dec.logits")), k_logit_tol);
    EXPECT_EQ(tf.greedy, golden_.i32("dec.greedy"));
}

bool converter_runs() { return velora_test::python_imports("numpy"); }

std::string convert(const std::string &source, const std::string &out, const std::string &err) {
    return velora_test::convert_command("funasr_nano", source, out, err);
}

TEST(FunAsrNanoConverter, ConvertsTheCommittedCheckpointToTheCommittedModel) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string out = dir.file("model.gguf");
    ASSERT_EQ(std::system(convert(reference_file("funasr_nano", "checkpoint"), out, dir.file("err.txt")).c_str()), 0)
        << read_file(dir.file("err.txt"));
    EXPECT_EQ(read_file(out), read_file(reference_file("funasr_nano", "model.gguf")));
}

TEST(FunAsrNanoConverter, RefusesAWrongSourceWithAMessage) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string src = dir.file("src");
    ASSERT_EQ(std::system(("mkdir -p '" + src + "'").c_str()), 0);
    EXPECT_NE(std::system(convert(src, dir.file("out.gguf"), dir.file("err.txt")).c_str()), 0);
    EXPECT_NE(read_file(dir.file("err.txt")).find("is not a Fun-ASR-Nano checkpoint directory (no model.pt and llm/)"),
              std::string::npos);
    std::ifstream probe(dir.file("out.gguf"));
    EXPECT_FALSE(probe.good());
}

} // namespace
