// The voxtral encoder graphs: one batched graph over several windows gives each window's
// single-window output, and both builders refuse bad arguments with their own lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arch/voxtral/graphs.h"
#include "arch/voxtral/run_parts.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using namespace voxtral_test;
using velora_test::LogCapture;
namespace vx = velora::voxtral;
namespace ge = velora::graph_exec;

// The members depend on their order: fx must exist before m, because m's initializer writes and
// loads it, and s is declared last so that the session is destroyed before the model it was made
// from. The load runs in a member initializer, which can't stop a test, so SetUp checks its
// result.
struct EncoderGraphs : testing::Test {
    VoxtralFixture fx{VoxtralProfile::compact()};
    ModelPtr m = loaded(fx, {});
    SessionPtr s;

    void SetUp() override {
        ASSERT_NE(m, nullptr);
        s = session(*m);
        // The tests build and compute graphs directly instead of going through the run hook, so
        // the scheduler has to be in place before the first compute.
        ASSERT_TRUE(ge::ensure_scheduler(vs(s), m->plan, "voxtral"));
    }

    // Computes g over the frame-major input; its output floats.
    std::vector<float> compute(const vx::VoxtralEncoderGraph &g, const std::vector<float> &in) {
        // Order matters here: the graph is allocated before the input is written, since its
        // tensors have no memory until then, and the output is read only after the compute has
        // succeeded.
        vx::VoxtralSession &ss = vs(s);
        EXPECT_NE(g.graph, nullptr);
        // EXPECT_NE lets the function go on, so this return keeps a refused graph from being
        // dereferenced. The caller then sees an empty vector and fails its size check.
        if (g.graph == nullptr) return {};
        EXPECT_TRUE(ge::alloc_graph(ss, g.graph, "voxtral", 0));
        ge::set_input_f32(g.input, in);
        EXPECT_EQ(ge::compute_graph(ss, g.graph), GGML_STATUS_SUCCESS);
        std::vector<float> out;
        ge::read_f32(g.output, 0, ggml_nelements(g.output), out);
        return out;
    }
};

// Random input goes through the batched graph once, then each window's slice goes through the
// single-window graph, and the two outputs are compared float by float. One window covers the
// smallest batch; three show that windows neither mix nor change places.
TEST_F(EncoderGraphs, BatchedEqualsEveryWindowAlone) {
    const vx::WindowGeometry geo = vx::window_geometry(m->hparams);
    const size_t window = static_cast<size_t>(m->hparams.enc.num_mel_bins) * static_cast<size_t>(geo.frames);
    const size_t tokens = static_cast<size_t>(m->hparams.dec_hidden) * static_cast<size_t>(geo.tokens);
    // The fixed seed gives the same input on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f);
    for (int windows : {1, 3}) {
        SCOPED_TRACE(windows);
        std::vector<float> in(window * static_cast<size_t>(windows));
        for (float &v : in)
            v = u(rng);
        // Every build gets a new context first. The batched output is copied into a vector before
        // the loop below makes further contexts, so g is not used after that.
        ASSERT_TRUE(ge::new_compute_ctx(vs(s), 64u << 20));
        const vx::VoxtralEncoderGraph g =
            vx::build_encoder_graph_batched(vs(s).graph_ctx, m->weights, m->hparams, geo.frames, windows, true);
        ASSERT_NE(g.output, nullptr);
        EXPECT_STREQ(ggml_get_name(g.input), "enc.mel.in.batched");
        EXPECT_STREQ(ggml_get_name(g.output), "proj.out.batched");
        EXPECT_EQ(g.enc_out, nullptr);
        const std::vector<float> batched = compute(g, in);
        ASSERT_EQ(batched.size(), tokens * static_cast<size_t>(windows));
        for (int j = 0; j < windows; ++j) {
            SCOPED_TRACE(j);
            ASSERT_TRUE(ge::new_compute_ctx(vs(s), 32u << 20));
            // Windows lie one after the other in the input, so window 2 covers the floats from 2 *
            // window up to 3 * window.
            const std::vector<float> one(in.begin() + static_cast<long>(window * j),
                                         in.begin() + static_cast<long>(window * (j + 1)));
            const std::vector<float> alone =
                compute(vx::build_encoder_graph(vs(s).graph_ctx, m->weights, m->hparams, geo.frames, true), one);
            ASSERT_EQ(alone.size(), tokens);
            float worst = 0.0f, scale = 0.0f;
            for (size_t i = 0; i < tokens; ++i) {
                worst = std::max(worst, std::fabs(batched[tokens * static_cast<size_t>(j) + i] - alone[i]));
                scale = std::max(scale, std::fabs(alone[i]));
            }
            // Without this check, two outputs of nothing but zeros would pass the comparison
            // below.
            EXPECT_GT(scale, 0.0f);
            // The limit follows the window's largest value: with a peak of 2.0, a float may differ
            // by at most 2e-5.
            EXPECT_LE(worst, 1e-5f * scale);
        }
    }
}

TEST_F(EncoderGraphs, RefusalLines) {
    const int P = m->hparams.enc.max_source_positions;
    // The single-window builder takes no window count, so windows is ignored where batched is
    // false.
    struct Case {
        bool batched;
        int frames, windows;
        bool flash;
        std::string line;
    };
    // Each case breaks one rule and leaves the others intact. If P is 40, 81 frames fail the even
    // check, while 82 pass it and fail later, because 82 / 2 = 41 encoder positions is not 40.
    const Case cases[] = {
        {false, 2 * P + 1, 1, true,
         "voxtral encoder: invalid n_mel_frames=" + std::to_string(2 * P + 1) + " (must be positive even)"},
        {false, 2 * P + 2, 1, true,
         "voxtral encoder: T_enc=" + std::to_string(P + 1) + " != max_source_positions=" + std::to_string(P) +
             " (mel must be padded to " + std::to_string(2 * P) + " frames)"},
        {true, 2 * P + 1, 2, true,
         "voxtral encoder(batched): invalid arg (n_mel_frames=" + std::to_string(2 * P + 1) +
             ", n_chunks=2, use_flash=1)"},
        {true, 2 * P, 0, true,
         "voxtral encoder(batched): invalid arg (n_mel_frames=" + std::to_string(2 * P) + ", n_chunks=0, use_flash=1)"},
        {true, 2 * P, 2, false,
         "voxtral encoder(batched): invalid arg (n_mel_frames=" + std::to_string(2 * P) + ", n_chunks=2, use_flash=0)"},
        {true, 2 * P + 2, 2, true,
         "voxtral encoder(batched): T_enc=" + std::to_string(P + 1) + " != max_source_positions=" + std::to_string(P)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(ge::new_compute_ctx(vs(s), 32u << 20));
        // The capture starts after the context is made, so the count below covers the builder's
        // lines alone.
        LogCapture log;
        const vx::VoxtralEncoderGraph g =
            c.batched
                ? vx::build_encoder_graph_batched(vs(s).graph_ctx, m->weights, m->hparams, c.frames, c.windows, c.flash)
                : vx::build_encoder_graph(vs(s).graph_ctx, m->weights, m->hparams, c.frames, c.flash);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line));
        // A refusal must log exactly one error, so a later check may not add a second line for the
        // same bad argument.
        EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 1u);
    }
}

} // namespace
