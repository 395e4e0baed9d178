// The reference check: a seeded tiny LasrForCTC made with transformers (tools/reference/medasr/
// make_case.py, double precision on the checkpoint's float32 weights; an even depthwise kernel and
// the weighted residuals 1.5/0.5 and 2/1), saved as a checkpoint directory and converted by
// tools/convert, gives the same log-mel, encoder output, CTC logits and collapsed tokens. The
// converter is run again on the committed checkpoint when the machine's python3 has NumPy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "arch/medasr/medasr_run.h"
#include "arch/medasr/medasr_session.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/converter_run.h"
#include "support/reference_case.h"
#include "support/temp_dir.h"
#include "threads.h"

namespace {

using velora_test::GoldenFile;
using velora_test::max_scaled_error;
using velora_test::read_file;
using velora_test::reference_file;

// Scaled by 1 + |value|: float32 against the double-precision reference.
constexpr double k_feature_tol = 1e-5;
// Looser than the feature bound, since rounding adds up through the encoder layers.
constexpr double k_encoder_tol = 2e-5;
// The bound grows with the value: a logit of 9 may differ by (1 + 9) * 5e-5 = 5e-4.
constexpr double k_logits_tol = 5e-5;

std::string file_of(const char *name) { return reference_file("medasr", name); }

// Plain copies, because the session and model that produced them are freed before the caller
// compares anything.
struct Outputs {
    std::vector<float> mel, logits;
    std::vector<int32_t> ids, frames;
    std::string text;
};

// Takes the public path from file to transcript, then casts the session to the family's type to
// reach the log-mel and logits that the stages left in it. A model that doesn't load gives empty
// outputs.
Outputs run_reference_clip(const GoldenFile &g) {
    Outputs out;
    velora_model *model = nullptr;
    EXPECT_EQ(velora_model_load_file(file_of("model.gguf").c_str(), nullptr, &model), VELORA_OK);
    if (model == nullptr) return out;
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = 2;
    velora_session *session = nullptr;
    EXPECT_EQ(velora_session_init(model, &sp, &session), VELORA_OK);
    const std::vector<float> pcm = g.f32("pcm");
    EXPECT_EQ(velora_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), VELORA_OK);
    const auto &s = *static_cast<const velora::medasr::MedAsrSession *>(session);
    out.mel = s.mel;
    out.logits = s.logits;
    for (const auto &t : s.result.tokens) {
        out.ids.push_back(t.id);
        // Turns the start time back into an encoder frame, at 40 ms each: a token at 120 ms is
        // frame 3.
        out.frames.push_back(static_cast<int32_t>(t.t0_ms / 40));
    }
    out.text = s.result.full_text;
    // The session goes before the model it was created from.
    velora_session_free(session);
    velora_model_free(model);
    return out;
}

TEST(MedAsrReference, FeaturesEncoderLogitsAndTokensMatchTransformers) {
    GoldenFile g(file_of("golden.gguf"));
    ASSERT_TRUE(g.ok());
    const Outputs o = run_reference_clip(g);
    EXPECT_LT(max_scaled_error(o.mel, g.f32("features")), k_feature_tol);
    EXPECT_LT(max_scaled_error(o.logits, g.f32("logits")), k_logits_tol);
    std::vector<int32_t> want_ids = g.i32("tokens"), want_frames = g.i32("frames");
    // No class has id -1, so a reference holding just that value would prove nothing about emitted
    // tokens, and the test stops here.
    ASSERT_NE(want_ids, std::vector<int32_t>{-1});
    EXPECT_EQ(o.ids, want_ids);
    EXPECT_EQ(o.frames, want_frames);
    EXPECT_EQ(o.text, g.str("case.text"));
}

// The encoder graph on the reference's own features: the graph's error alone.
TEST(MedAsrReference, EncoderOutputOnTheReferenceFeatures) {
    GoldenFile g(file_of("golden.gguf"));
    ASSERT_TRUE(g.ok());
    medasr_test::ModelPtr m;
    ASSERT_EQ(medasr_test::load_file(file_of("model.gguf"), m), VELORA_OK);
    velora::medasr::MedAsrSession s;
    s.model = m.get();
    s.n_threads = 1;
    // The session is set up by hand and receives the reference features in place of a front-end
    // result, so an error in the log-mel can't hide or add to one in the graph.
    s.mel = g.f32("features");
    // The second dimension counts frames; the first is the mel bands.
    const int T = static_cast<int>(g.shape("features")[1]);
    velora::medasr::EncoderBuild b;
    ASSERT_EQ(velora::medasr::prepare_encoder(s, *m, T, 1, false, "medasr run", b), VELORA_OK);
    ASSERT_EQ(velora::compute_sched_graph(s.sched, b.graph, 1), GGML_STATUS_SUCCESS);
    std::vector<float> enc, logits;
    // Both outputs are copied into vectors while the graph is still held; nothing touches its
    // tensors after release_scratch.
    velora::graph_exec::read_f32(b.out_norm, 0, ggml_nelements(b.out_norm), enc);
    velora::graph_exec::read_f32(b.logits_raw, 0, ggml_nelements(b.logits_raw), logits);
    s.release_scratch();
    EXPECT_EQ(g.shape("enc.out")[1], 22);
    EXPECT_LT(max_scaled_error(enc, g.f32("enc.out")), k_encoder_tol);
    EXPECT_LT(max_scaled_error(logits, g.f32("logits")), k_logits_tol);
}

// Gates the tests that start the converter: without python3 and NumPy they are skipped, not
// failed, so the remaining reference tests still work on such a machine.
bool converter_runs() { return velora_test::python_imports("numpy"); }

std::string convert_command(const std::string &source, const std::string &out, const std::string &err) {
    return velora_test::convert_command("medasr", source, out, err);
}

TEST(MedAsrConverter, ConvertsTheCommittedCheckpointToTheCommittedModel) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string out = dir.file("model.gguf");
    ASSERT_EQ(std::system(convert_command(file_of("checkpoint"), out, dir.file("err.txt")).c_str()), 0)
        << read_file(dir.file("err.txt"));
    // The files are compared byte for byte, so a change in tensor order, padding or metadata fails
    // here even when the weights are equal. A deliberate change to the converter's output needs
    // the committed model written again.
    EXPECT_EQ(read_file(out), read_file(file_of("model.gguf")));
}

// F16 matrices and kernels (F32 accumulation) stay close to the double-precision logits.
TEST(MedAsrConverter, HalfPrecisionModelStaysCloseToTheReference) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string out = dir.file("model.gguf");
    ASSERT_EQ(std::system((convert_command(file_of("checkpoint"), out, dir.file("err.txt")) + " --type f16").c_str()),
              0)
        << read_file(dir.file("err.txt"));
    GoldenFile g(file_of("golden.gguf"));
    ASSERT_TRUE(g.ok());
    medasr_test::Library lib;
    ASSERT_EQ(lib.open_file(out, 2), VELORA_OK);
    ASSERT_EQ(lib.run(g.f32("pcm")), VELORA_OK);
    const auto &s = *static_cast<const velora::medasr::MedAsrSession *>(lib.session);
    // 400 times the bound of the full-precision model, because the weights themselves are rounded
    // to half precision. Only the logits are compared, not the tokens.
    EXPECT_LT(max_scaled_error(s.logits, g.f32("logits")), 2e-2);
}

// One source directory goes through two states: first empty, then with a config.json that names
// another model type. Each must end with a nonzero exit and its own message.
TEST(MedAsrConverter, RefusesAWrongSourceWithAMessage) {
    if (!converter_runs()) GTEST_SKIP() << "no python3 with NumPy";
    velora_test::TempDir dir;
    const std::string src = dir.file("src");
    ASSERT_EQ(std::system(("mkdir -p '" + src + "'").c_str()), 0);
    EXPECT_NE(std::system(convert_command(src, dir.file("out.gguf"), dir.file("err.txt")).c_str()), 0);
    EXPECT_NE(read_file(dir.file("err.txt")).find("no config.json (not a transformers checkpoint directory)"),
              std::string::npos);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the converter reads it.
    std::ofstream(src + "/config.json") << "{\"model_type\": \"parakeet_ctc\"}";
    EXPECT_NE(std::system(convert_command(src, dir.file("out.gguf"), dir.file("err.txt")).c_str()), 0);
    EXPECT_NE(read_file(dir.file("err.txt")).find("not a medasr (LasrForCTC) checkpoint (model_type parakeet_ctc)"),
              std::string::npos);
    // Neither refusal may leave an output file behind, not even a partial one.
    std::ifstream probe(dir.file("out.gguf"));
    EXPECT_FALSE(probe.good());
}

} // namespace
