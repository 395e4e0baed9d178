// granite_speech against transformers: a seeded tiny GraniteSpeechForConditionalGeneration, converted
// by tools/convert, gives the same encoder output (three attention blocks, the last one short, the
// self-conditioning after block 1), projector output (four windows, the last one padded),
// teacher-forced logits (the four multipliers) and greedy tokens. The golden files are written by
// tools/reference/granite_speech/make_case.py.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/granite/catalog.h"
#include "arch/granite/projector.h"
#include "common/granite_conformer/encoder.h"
#include "common/llm/greedy.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/reference_case.h"

namespace {

using namespace granite_test;
namespace g = velora::granite;
namespace gc = velora::granite_conformer;
using velora_test::GoldenFile;

// Observed below 1e-5 relative on the encoder and projector rows.
constexpr double kTol = 1e-4;
// Flash attention rounds keys and values through F16 on the CPU.
constexpr double kLogitTol = 5e-3;

double rel_err(const std::vector<float> &a, const std::vector<float> &b) {
    return velora_test::max_error_to_peak(a, b);
}

struct Reference : testing::Test {
    GoldenFile golden{velora_test::reference_file("granite_speech", "golden.gguf")};
    ModelPtr m;
    SessionPtr s;

    void SetUp() override {
        ASSERT_TRUE(golden.ok());
        ASSERT_EQ(load(velora_test::reference_file("granite_speech", "model.gguf"), m), VELORA_OK);
        s = session(*m);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(velora::graph_exec::ensure_scheduler(*s, m->plan, "granite"));
    }

    std::vector<float> encode(const std::vector<float> &input, int32_t T) {
        EXPECT_TRUE(velora::graph_exec::new_compute_ctx(*s, 32u << 20));
        const gc::EncoderGeometry geo = g::encoder_geometry(m->hparams);
        gc::EncoderGraph eg = gc::build_encoder_graph(s->graph_ctx, m->weights.enc, geo, T, "granite encoder");
        EXPECT_NE(eg.graph, nullptr);
        if (eg.graph == nullptr) return {};
        EXPECT_TRUE(velora::graph_exec::alloc_graph(*s, eg.graph, "granite", 1));
        gc::upload_encoder_inputs(eg, geo, input);
        EXPECT_EQ(velora::graph_exec::compute_graph(*s, eg.graph), GGML_STATUS_SUCCESS);
        std::vector<float> out;
        velora::graph_exec::read_f32(eg.out, 0, ggml_nelements(eg.out), out);
        return out;
    }

    std::vector<float> project(const std::vector<float> &enc, int32_t T) {
        EXPECT_TRUE(velora::graph_exec::new_compute_ctx(*s, 16u << 20));
        g::GraniteProjectorGraph pg = g::build_projector_graph(s->graph_ctx, m->weights, m->hparams, T);
        EXPECT_NE(pg.graph, nullptr);
        if (pg.graph == nullptr) return {};
        EXPECT_TRUE(velora::graph_exec::alloc_graph(*s, pg.graph, "granite", 2));
        velora::graph_exec::set_input_f32(pg.enc_in, enc);
        if (pg.enc_pad != nullptr)
            velora::graph_exec::set_input_f32(pg.enc_pad, std::vector<float>(ggml_nelements(pg.enc_pad), 0.0f));
        EXPECT_EQ(velora::graph_exec::compute_graph(*s, pg.graph), GGML_STATUS_SUCCESS);
        std::vector<float> out;
        velora::graph_exec::read_f32(pg.out, 0, ggml_nelements(pg.out), out);
        return out;
    }

    int32_t rows() const { return static_cast<int32_t>(golden.shape("golden.input").at(1)); }
};

TEST_F(Reference, EncoderOutputMatches) {
    EXPECT_LT(rel_err(encode(golden.f32("golden.input"), rows()), golden.f32("golden.enc_out")), kTol);
}

TEST_F(Reference, ProjectorOutputMatches) {
    const std::vector<float> out = project(golden.f32("golden.enc_out"), rows());
    EXPECT_EQ(out.size(), golden.f32("golden.proj_out").size());
    EXPECT_LT(rel_err(out, golden.f32("golden.proj_out")), kTol);
}

TEST_F(Reference, TeacherForcedLogitsAndGreedyTokensMatch) {
    TeacherForced tf;
    ASSERT_EQ(teacher_forced(*m, gs(s), golden, tf), VELORA_OK);
    EXPECT_LT(rel_err(tf.pre.logits, golden.f32("golden.logits")), kLogitTol);
    // The greedy continuation from the last prompt position.
    EXPECT_EQ(tf.greedy, golden.i32("golden.greedy"));
}

} // namespace
