// The shared SAN-M encoder pieces: which block outputs carry names in stacks of every small size,
// the encoder geometry checks, and the filter-bank front end refused at load when it could not run.
#include <gtest/gtest.h>

#include "common/sanm_encoder/graph.h"
#include "common/sanm_encoder/keys.h"
#include "support/log_capture.h"

namespace {

namespace se = velora::sanm_encoder;

// Block 0 is always named; the middle (n / 2) and the last only when they are other blocks.
TEST(SanmStack, NamedBlocksOfSmallStacks) {
    // Here -1 means that no block carries the name. With 2 blocks, 2 / 2 = 1 is also the last
    // block, so it counts as mid and last stays -1; with 49 blocks, 49 / 2 = 24 and the last is
    // 48.
    struct Case {
        int n, mid, last;
    } cases[] = {{0, -1, -1}, {1, -1, -1}, {2, 1, -1}, {3, 1, 2}, {4, 2, 3}, {49, 24, 48}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        const se::NamedBlocks b = se::named_blocks(c.n);
        EXPECT_EQ(b.mid, c.mid);
        EXPECT_EQ(b.last, c.last);
    }
}

TEST(SanmStack, EncoderGeometryChecks) {
    se::EncoderHParams ok;
    ok.n_blocks = 2;
    ok.tp_blocks = 0;
    ok.d_model = ok.d_input = ok.d_ff = 8;
    ok.n_heads = 2;
    ok.kernel_size = 1;
    // The baseline has to pass, or the refusals below could come from something other than their
    // edit.
    EXPECT_EQ(se::check_encoder("fam", ok), VELORA_OK);
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*edit)(se::EncoderHParams &);
        const char *message;
    } cases[] = {
        {"one block", [](se::EncoderHParams &h) { h.n_blocks = 1; }, "fam: encoder hparams invalid (n_blocks=1"},
        {"kernel 0", [](se::EncoderHParams &h) { h.kernel_size = 0; }, "kernel=0 — kernel must be positive and odd"},
        {"even kernel", [](se::EncoderHParams &h) { h.kernel_size = 2; }, "kernel=2"},
        {"no ffn", [](se::EncoderHParams &h) { h.d_ff = 0; }, "d_ff=0"},
        {"heads", [](se::EncoderHParams &h) { h.n_heads = 3; },
         "fam: encoder d_model (8) not divisible by n_heads (3)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case keeps the edits from adding up.
        se::EncoderHParams h = ok;
        c.edit(h);
        velora_test::LogCapture log;
        EXPECT_EQ(se::check_encoder("fam", h), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(c.message));
    }
}

TEST(SanmStack, FrontEndWithoutCmvnVectorsIsRefused) {
    se::EncoderHParams enc;
    // Matches 8 mel bands times lfr_m 3 = 24, the out_dim expected at the end.
    enc.d_input = 24;
    se::FrontendHParams fe;
    fe.num_mels = 8;
    fe.sample_rate = 16000;
    fe.win_length = 400;
    fe.hop_length = 160;
    fe.lfr_m = 3;
    fe.lfr_n = 2;
    std::optional<velora::KaldiFbankFrontend> out;
    {
        velora_test::LogCapture log;
        // CMVN is switched on while both vectors are empty. The refusal must also leave out unset,
        // since the next call reuses it.
        EXPECT_EQ(se::install_frontend("fam", se::frontend_params(enc, fe, true, {}, {}), out), VELORA_ERR_GGUF_LOAD);
        EXPECT_FALSE(out.has_value());
        EXPECT_TRUE(log.contains("fam: Kaldi filter-bank front end refused: CMVN requested without"));
    }
    // Only the CMVN flag changes, so the same empty vectors are now accepted.
    EXPECT_EQ(se::install_frontend("fam", se::frontend_params(enc, fe, false, {}, {}), out), VELORA_OK);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->params().apply_cmvn);
    // The window length arrives as a count of samples: 400 at 16000 Hz is 25 ms.
    EXPECT_EQ(out->params().frame_length, 400);
    EXPECT_EQ(out->params().out_dim, 24);
}

} // namespace
